#include "support/foreign_listener.hpp"

#include <chrono>
#include <stdexcept>

namespace nelvo::testing {
namespace {
std::vector<std::string> command(uid_t uid, std::vector<std::string> options) {
  std::vector<std::string> argv = {NELVO_FOREIGN_LISTENER_BIN, std::to_string(uid)};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}
}  // namespace

ForeignListener::ForeignListener(uid_t uid, std::vector<std::string> options) : child_(command(uid, std::move(options))) {
  if (!child_.wait_stderr_contains("\n", std::chrono::seconds(30))) throw std::runtime_error("foreign-listener did not start");
  const std::string said = child_.stderr_text();
  if (!said.starts_with("port ")) throw std::runtime_error("foreign-listener: " + said);
  port_ = static_cast<uint16_t>(std::stoi(said.substr(5)));
}

std::optional<long> ForeignListener::received(int k) {
  const std::string line = "connection " + std::to_string(k) + ": ";
  if (!child_.wait_stderr_contains(line, std::chrono::seconds(30))) return std::nullopt;
  const std::string said = child_.stderr_text();
  return std::stol(said.substr(said.find(line) + line.size()));
}

}  // namespace nelvo::testing
