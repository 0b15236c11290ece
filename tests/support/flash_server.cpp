#include "support/flash_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/crypto.hpp"

namespace nelvo::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

}  // namespace

std::optional<std::string> FlashServer::Request::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::vector<std::string> FlashServer::Request::header_names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) out.push_back(name);
  return out;
}

FlashServer::Reply FlashServer::answer(int status, std::string body, std::optional<std::string> code) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  if (code) r.headers.push_back({"X-Api-Status-Code", *code});
  r.body = std::move(body);
  return r;
}

FlashServer::FlashServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("flash server: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  handler_ = [](const Request&) { return answer(404, "{}", std::nullopt); };
  acceptor_ = std::thread([this] { accept_loop(); });
}

FlashServer::~FlashServer() {
  {
    std::lock_guard lock(m_);
    stopping_ = released_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(m_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string FlashServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FlashServer::reply(Reply reply) {
  reply_handler([reply](const Request&) { return reply; });
}

void FlashServer::reply_handler(Handler handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
}

std::vector<FlashServer::Request> FlashServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool FlashServer::wait_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FlashServer::release() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  cv_.notify_all();
}

void FlashServer::keep_body_bytes(size_t n) {
  std::lock_guard lock(m_);
  keep_ = n;
}

uint64_t FlashServer::body_bytes_sent() const {
  std::lock_guard lock(m_);
  return body_bytes_;
}

bool FlashServer::wait_released(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return released_; });
}

void FlashServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(m_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FlashServer::serve(int fd) {
  std::string in;
  char buf[65536];
  size_t head_end = std::string::npos;
  auto fill = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  auto finish = [&] {
    std::lock_guard lock(m_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return finish();

  Request req;
  size_t line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  for (size_t at = line_end + 2; at < head_end;) {
    size_t end = in.find("\r\n", at);
    std::string h = in.substr(at, end - at);
    size_t colon = h.find(':');
    std::string name = lower(h.substr(0, colon));
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") length = std::stoull(value);
    req.headers.emplace_back(std::move(name), std::move(value));
    at = end + 2;
  }
  size_t keep = 0;
  {
    std::lock_guard lock(m_);
    keep = keep_;
  }
  req.body = in.substr(head_end + 4, std::min(keep, length));
  req.body_size = in.size() - head_end - 4;
  in.clear();
  while (req.body_size < length) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - req.body_size), 0);
    if (n <= 0) return finish();
    if (req.body.size() < keep) req.body.append(buf, std::min(static_cast<size_t>(n), keep - req.body.size()));
    req.body_size += static_cast<size_t>(n);
  }

  Handler handler;
  {
    std::lock_guard lock(m_);
    requests_.push_back(req);
    handler = handler_;
  }
  cv_.notify_all();
  Reply r = handler(req);
  if (r.delay.count() > 0 && wait_released(r.delay)) return finish();

  std::string head = fmt::format("HTTP/1.1 {} X\r\n", r.status);
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (r.chunk > 0) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n", r.declared_length.value_or(r.body.size()));
  }
  head += "Connection: close\r\n\r\n";
  bool ok = send_all(fd, head);
  auto sent = [&](size_t n) {
    std::lock_guard lock(m_);
    body_bytes_ += n;
  };
  if (r.chunk > 0) {
    for (size_t at = 0; ok && at < r.body.size(); at += r.chunk) {
      std::string_view piece = std::string_view(r.body).substr(at, r.chunk);
      ok = send_all(fd, fmt::format("{:x}\r\n", piece.size())) && send_all(fd, piece) && send_all(fd, "\r\n");
      if (ok) sent(piece.size());
    }
    if (ok && !r.hold) ok = send_all(fd, "0\r\n\r\n");
  } else if (ok) {
    ok = send_all(fd, r.body);
    if (ok) sent(r.body.size());
  }
  if (ok && (r.hold || r.declared_length)) {
    // Until the client goes away (or the test releases the server).
    pollfd p{fd, POLLIN, 0};
    while (!wait_released(std::chrono::milliseconds(0))) {
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  finish();
}

base::Result<std::vector<int16_t>> FlashServer::samples_of(const std::string& body) {
  const std::string head = R"({"user":{"uid":"orlendo"},"audio":{"data":")";
  const std::string tail = R"("},"request":{"model_name":"bigmodel"}})";
  if (body.size() < head.size() + tail.size() || body.compare(0, head.size(), head) != 0 ||
      body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
    return base::err("the body is not the flash request's JSON frame");
  }
  auto wav = base::crypto::base64_decode(std::string_view(body).substr(head.size(), body.size() - head.size() - tail.size()));
  if (!wav) return base::err("the audio is not padded standard Base64");
  if (wav->size() < 44 || (wav->size() - 44) % 2 != 0) return base::err("the WAV file is cut");
  const size_t n = (wav->size() - 44) / 2;
  const std::string_view w(*wav);
  if (w.substr(0, 4) != "RIFF" || u32(w, 4) != 2 * n + 36 || w.substr(8, 8) != "WAVEfmt " || u32(w, 16) != 16 ||
      u16(w, 20) != 1 || u16(w, 22) != 1 || u32(w, 24) != 16000 || u32(w, 28) != 32000 || u16(w, 32) != 2 ||
      u16(w, 34) != 16 || w.substr(36, 4) != "data" || u32(w, 40) != 2 * n) {
    return base::err("the WAV header does not describe " + std::to_string(n) + " samples of 16 kHz mono PCM");
  }
  std::vector<int16_t> samples(n);
  std::memcpy(samples.data(), wav->data() + 44, 2 * n);
  return samples;
}

}  // namespace nelvo::testing
