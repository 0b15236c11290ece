#pragma once
// Test-made model files served by a loopback server, for the voice-model
// stores: each file's size and digest go into the test's own catalogue.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "base/crypto.hpp"
#include "support/http_server.hpp"

namespace nelvo::testing {

// `size` bytes that differ from file to file.
inline std::string model_bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct ServedFile {
  std::string body;
  size_t chunk = 256;
  std::chrono::milliseconds interval{0};
  bool stall = false;  // the body stays open after the chunks
  int status = 200;
};

// Registers the file at `path` and returns its address.
inline std::string serve_file(LoopbackServer& server, const std::string& path, const ServedFile& file) {
  Reply reply;
  reply.status = file.status;
  reply.content_type = "application/octet-stream";
  reply.chunks = chunk_every(file.body, file.chunk);
  reply.chunk_interval = file.interval;
  reply.stall = file.stall;
  server.route("GET", path, reply);
  return server.base_url() + path;
}

inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace nelvo::testing
