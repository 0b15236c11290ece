#include "support/http_server.hpp"

#include <httplib.h>

#include <fstream>
#include <stdexcept>
#include <sstream>

namespace nelvo::testing {

namespace {
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::vector<std::string> chunk_every(const std::string& body, size_t size) {
  if (size == 0 || body.empty()) return {body};
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

Reply Reply::sse(std::string body, size_t chunk_size) {
  Reply r;
  r.chunks = chunk_every(body, chunk_size);
  return r;
}

Reply Reply::json(int status, std::string body) { return text(status, "application/json", std::move(body)); }

Reply Reply::text(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.chunks = {std::move(body)};
  r.fixed_length = true;
  return r;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      auto n = lower(name);
      // httplib adds these itself; they were not sent by the client.
      if (n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port") continue;
      rec.headers.emplace_back(n, value);
    }
    rec.body = req.body;
    serve(rec, &res);
  };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    std::string method = m;
    if (method == "GET") server_->Get(".*", handler);
    if (method == "POST") server_->Post(".*", handler);
    if (method == "PUT") server_->Put(".*", handler);
    if (method == "DELETE") server_->Delete(".*", handler);
    if (method == "PATCH") server_->Patch(".*", handler);
  }
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost; clients can connect
  // already (the socket listens), so this only orders start against stop.
  while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::route(const std::string& method, const std::string& path, Reply reply) {
  route(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void LoopbackServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(m_);
  routes_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool LoopbackServer::wait_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::release() {
  std::lock_guard lock(m_);
  released_ = true;
  cv_.notify_all();
}

void LoopbackServer::serve(const RecordedRequest& req, void* res_ptr) {
  auto& res = *static_cast<httplib::Response*>(res_ptr);
  Handler handler;
  {
    std::lock_guard lock(m_);
    requests_.push_back(req);
    cv_.notify_all();
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("no route", "text/plain");
    return;
  }
  Reply reply = handler(req);
  if (reply.hang) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.fixed_length) {
    std::string body;
    for (const auto& c : reply.chunks) body += c;
    res.set_content(body, reply.content_type);
    return;
  }
  auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
  bool cut = reply.cut;
  bool stall = reply.stall;
  bool endless = reply.endless && !chunks->empty();
  auto first = reply.on_first_chunk;
  auto before = reply.before_chunk;
  auto interval = reply.chunk_interval;
  res.set_chunked_content_provider(reply.content_type, [this, chunks, cut, stall, endless, first, before, interval, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
    if (i == 0 && first) first();
    if (before && i < chunks->size()) before(i);
    if (endless && i == chunks->size()) {
      std::lock_guard lock(m_);
      if (released_) return false;
      i = 0;
    }
    if (i > 0 && i < chunks->size() && interval.count() > 0) std::this_thread::sleep_for(interval);
    if (i < chunks->size()) {
      const auto& c = (*chunks)[i++];
      // A failed write means the client has gone.
      if (!c.empty() && !sink.write(c.data(), c.size())) return false;
      return true;
    }
    if (cut) return false;  // drops the connection before the final chunk
    if (stall) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return released_; });
      return false;
    }
    sink.done();
    return true;
  });
}

std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(NELVO_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nelvo::testing
