#include "account/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "account/secrets.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
// Unix and TCP connections share one stream type: each type of stream
// instantiates the whole HTTP and websocket machinery once more.
using generic = asio::generic::stream_protocol;
using PlainStream = beast::basic_stream<generic>;
using TlsStream = beast::ssl_stream<PlainStream>;
using boost::system::error_code;

namespace {
constexpr const char* kLog = "nelvo_lib::account::server";

void close_on_exec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (!pair.empty()) {
      out.emplace(percent_decode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool path_matches(const std::string& pattern, const std::string& path, std::map<std::string, std::string>* params) {
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (got[i].empty()) return false;
      found.emplace(std::string(want[i].substr(1, want[i].size() - 2)), percent_decode(got[i]));
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::optional<std::string> HttpRequest::bearer() const {
  auto value = header("authorization");
  if (!value || value->size() < 7 || base::text::ascii_lower(value->substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = base::text::trim(std::string_view(*value).substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

HttpResponse json_reply(int status, const Json& value) {
  return {status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}
HttpResponse message_reply(int status, std::string_view message) {
  return json_reply(status, Json{{"message", std::string(message)}});
}
HttpResponse text_reply(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text), {}};
}
HttpResponse no_content() { return {204, "", "", {}}; }

void Router::add(Route route) { routes_.push_back(std::move(route)); }

const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params, bool& path_known) const {
  path_known = false;
  for (const auto& r : routes_) {
    if (!path_matches(r.path, path, nullptr)) continue;
    path_known = true;
    if (r.method == method) {
      path_matches(r.path, path, &params);
      return &r;
    }
  }
  return nullptr;
}

size_t Router::body_limit_for(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string> ignored;
  bool known = false;
  const Route* r = match(method, path, ignored, known);
  // Unknown routes read a small body, so they are answered with their 404.
  return r ? r->body_limit : 64 * 1024;
}

// ---- the server ----

struct HttpServer::Impl {
  ServerOptions options;
  std::shared_ptr<Router> router;
  std::optional<ssl::context> tls;
  std::atomic<bool> stopped{false};
  base::CancellationToken stopping;
  std::mutex m;
  std::condition_variable idle;
  size_t handlers = 0;
  std::atomic<size_t> connections{0};
  uid_t uid = geteuid();
  uint16_t bound_port = 0;
  std::filesystem::path unix_path;
  std::weak_ptr<Impl> self;
  std::vector<std::thread> threads;
  // Destroyed before the members above: the queued connections it drops use them.
  asio::io_context io;
  std::optional<local::acceptor> unix_acceptor;
  std::optional<tcp::acceptor> tcp_acceptor;

  void start_threads() {
    for (size_t i = 0; i < std::max<size_t>(1, options.io_threads); ++i) {
      threads.emplace_back([this] {
        auto guard = asio::make_work_guard(io);
        io.run();
      });
    }
  }
  void accept_unix();
  void accept_tcp();
};

namespace {

using Impl = HttpServer::Impl;

// Runs `start(done)` on the strand and waits for `done(ec)`; gives up once the
// server has stopped (its loop no longer runs what is posted).
template <class Executor, class Start>
error_code on_strand(Impl& server, const Executor& strand, Start start) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto future = promise->get_future();
  asio::post(strand, [promise, start = std::move(start)]() mutable {
    start([promise](error_code ec) { promise->set_value(ec); });
  });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (server.stopped) return asio::error::operation_aborted;
  }
  return future.get();
}

// The lowest socket's descriptor, for the hang-up check and credentials.
template <class Stream>
int native_fd(Stream& stream) {
  return beast::get_lowest_layer(stream).socket().native_handle();
}

bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

template <class Stream>
struct WsPeer final : WebsocketPeer {
  WsPeer(Impl& server, ws::stream<Stream> stream) : server_(server), ws_(std::move(stream)), fd_(native_fd(ws_)) {}

  ws::stream<Stream>& stream() { return ws_; }

  std::optional<Message> read(const base::CancellationToken& token) override {
    auto reg = token.on_cancel([this] { shut(); });
    auto stop_reg = server_.stopping.on_cancel([this] { shut(); });
    beast::flat_buffer buffer;
    error_code ec = on_strand(server_, ws_.get_executor(), [&](auto done) {
      ws_.async_read(buffer, [done](error_code e, size_t) { done(e); });
    });
    if (!ec) return Message{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
    std::lock_guard lock(m_);
    if (token.is_cancelled()) {
      reason_ = "cancelled";
    } else if (ec == ws::error::closed) {
      reason_ = "closed";
    } else if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      reason_ = "too big";
    } else if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted) {
      reason_ = "ended";
    } else {
      reason_ = ec.message();
    }
    return std::nullopt;
  }

  bool send_binary(std::string data) override {
    std::lock_guard lock(send_m_);
    auto payload = std::make_shared<std::string>(std::move(data));
    error_code ec = on_strand(server_, ws_.get_executor(), [&, payload](auto done) {
      ws_.binary(true);
      ws_.async_write(asio::buffer(*payload), [done, payload](error_code e, size_t) { done(e); });
    });
    return !ec;
  }

  void close() override {
    std::lock_guard lock(send_m_);
    on_strand(server_, ws_.get_executor(), [&](auto done) {
      ws_.async_close(ws::close_code::normal, [done](error_code e) { done(e); });
    });
    shut();
  }

  std::string end_reason() const override {
    std::lock_guard lock(m_);
    return reason_;
  }

 private:
  // A plain system call: pending operations end with an error, on any thread.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }
  Impl& server_;
  ws::stream<Stream> ws_;
  int fd_;
  mutable std::mutex m_;
  std::mutex send_m_;
  std::string reason_;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Impl& server, Stream stream) : server_(server), stream_(std::move(stream)) {}
  ~Connection() { server_.connections--; }

  void start() {
    if constexpr (requires(Stream& s) { s.async_handshake(ssl::stream_base::server, [](error_code) {}); }) {
      beast::get_lowest_layer(*stream_).expires_after(server_.options.header_timeout);
      stream_->async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return;
        self->read_head();
      });
    } else {
      read_head();
    }
  }

  // ---- what the handler's exchange asks of the connection, from its thread ----

  error_code write_whole(HttpResponse response) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    if (!response.content_type.empty() && response.status != 204) res->set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res->set(name, value);
    res->keep_alive(false);
    res->body() = std::move(response.body);
    res->prepare_payload();
    return on_strand(server_, stream_->get_executor(), [this, res](auto done) {
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
      http::async_write(*stream_, *res, [done, res](error_code ec, size_t) { done(ec); });
    });
  }

  error_code write_stream_head(int status, std::string content_type,
                               std::vector<std::pair<std::string, std::string>> headers) {
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, content_type);
    res->set(http::field::cache_control, "no-cache");
    for (const auto& [name, value] : headers) res->set(name, value);
    res->keep_alive(false);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    return on_strand(server_, stream_->get_executor(), [this, res, sr](auto done) {
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
      http::async_write_header(*stream_, *sr, [done, res, sr](error_code ec, size_t) { done(ec); });
    });
  }

  error_code write_raw_chunk(std::string data, bool last) {
    auto payload = std::make_shared<std::string>(std::move(data));
    return on_strand(server_, stream_->get_executor(), [this, payload, last](auto done) {
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
      if (last) {
        asio::async_write(*stream_, http::make_chunk_last(), [done, payload](error_code ec, size_t) { done(ec); });
      } else {
        asio::async_write(*stream_, http::make_chunk(asio::buffer(*payload)),
                          [done, payload](error_code ec, size_t) { done(ec); });
      }
    });
  }

  std::unique_ptr<WebsocketPeer> upgrade(std::vector<std::pair<std::string, std::string>> headers, size_t limit) {
    if (!stream_ || !ws::is_upgrade(message_)) return nullptr;
    std::unique_ptr<WsPeer<Stream>> peer;
    error_code ec = on_strand(server_, stream_->get_executor(), [&](auto done) {
      beast::get_lowest_layer(*stream_).expires_never();
      peer = std::make_unique<WsPeer<Stream>>(server_, ws::stream<Stream>(std::move(*stream_)));
      stream_.reset();
      auto& w = peer->stream();
      w.read_message_max(limit);
      w.auto_fragment(false);
      w.set_option(ws::stream_base::decorator([headers](ws::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
      w.async_accept(message_, [done](error_code e) { done(e); });
    });
    if (ec) return nullptr;
    return peer;
  }

  bool websocket_requested() const { return ws::is_upgrade(message_); }
  // Read by the watcher thread: the descriptor taken before the handler ran.
  bool client_hung_up() const { return hung_up(fd_); }

  void finish() {
    if (!stream_) return;
    on_strand(server_, stream_->get_executor(), [this](auto done) {
      error_code ignored;
      beast::get_lowest_layer(*stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
      beast::get_lowest_layer(*stream_).close();
      done({});
    });
  }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(*stream_).expires_after(server_.options.header_timeout);
    http::async_read_header(*stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->on_head(ec);
    });
  }

  void on_head(error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout) reply_now(400, "请求格式无效");
      return;
    }
    auto& head = parser_->get();
    std::string target(head.target());
    path_ = target.substr(0, target.find('?'));
    method_ = std::string(head.method_string());
    size_t limit = server_.router->body_limit_for(method_, path_);
    body_parser_.emplace(std::move(*parser_));
    body_parser_->body_limit(limit);
    auto length = body_parser_->content_length();
    if ((length && *length > limit) || (!length && body_parser_->chunked() && limit == 0)) {
      reply_now(413, "请求内容过大");
      return;
    }
    beast::get_lowest_layer(*stream_).expires_after(server_.options.body_timeout);
    http::async_read(*stream_, buffer_, *body_parser_, [self = this->shared_from_this()](error_code e, size_t) {
      self->on_body(e);
    });
  }

  void on_body(error_code ec) {
    if (ec == http::error::body_limit) return reply_now(413, "请求内容过大");
    if (ec) {
      if (ec != beast::error::timeout && ec != http::error::end_of_stream) reply_now(400, "请求格式无效");
      return;
    }
    beast::get_lowest_layer(*stream_).expires_never();
    message_ = body_parser_->release();
    HttpRequest req;
    req.method = method_;
    req.target = std::string(message_.target());
    req.path = path_;
    if (auto q = req.target.find('?'); q != std::string::npos) req.query = parse_query(std::string_view(req.target).substr(q + 1));
    for (const auto& field : message_) req.headers.emplace_back(base::text::ascii_lower(field.name_string()), std::string(field.value()));
    req.body = std::move(message_.body());
    req.peer = peer_;
    fd_ = native_fd(*stream_);
    bool known = false;
    const Route* route = server_.router->match(req.method, req.path, req.params, known);
    if (!route) return reply_now(known ? 405 : 404, known ? "请求方法无效" : "接口不存在");
    if (!req.body.empty()) {
      auto type = base::text::ascii_lower(req.header("content-type").value_or(""));
      if (!type.starts_with("application/json")) return reply_now(415, "请求内容需为 JSON");
    }
    dispatch(*route, std::move(req));
  }

  void dispatch(const Route& route, HttpRequest req);

  void reply_now(int status, std::string_view message) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "application/json");
    res->keep_alive(false);
    res->body() = Json{{"message", std::string(message)}}.dump();
    res->prepare_payload();
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(10));
    http::async_write(*stream_, *res, [self = this->shared_from_this(), res](error_code, size_t) {
      error_code ignored;
      beast::get_lowest_layer(*self->stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
    });
  }

 public:
  std::string peer_;

 private:
  Impl& server_;
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  http::request<http::string_body> message_;
  std::string method_;
  std::string path_;
  int fd_ = -1;
};

template <class Stream>
class StreamExchange final : public Exchange {
 public:
  StreamExchange(Impl& server, std::shared_ptr<Connection<Stream>> conn, HttpRequest req)
      : conn_(std::move(conn)), req_(std::move(req)), gone_(server.stopping.child()) {}

  ~StreamExchange() override {
    if (state_ == State::Fresh) reply(message_reply(500, "服务暂时不可用，请稍后重试"));
    if (state_ == State::Streaming) end_stream();
    conn_->finish();
  }

  const HttpRequest& request() const override { return req_; }
  const base::CancellationToken& client_gone() const override { return gone_; }

  void reply(HttpResponse response) override {
    if (state_ != State::Fresh) return;
    state_ = State::Done;
    if (conn_->write_whole(std::move(response))) gone_.cancel();
  }
  bool start_stream(int status, std::string content_type,
                    std::vector<std::pair<std::string, std::string>> headers) override {
    if (state_ != State::Fresh) return false;
    state_ = State::Streaming;
    if (conn_->write_stream_head(status, std::move(content_type), std::move(headers))) gone_.cancel();
    return !gone_.is_cancelled();
  }
  bool write_chunk(std::string_view data) override {
    if (state_ != State::Streaming || gone_.is_cancelled()) return false;
    if (data.empty()) return true;
    if (conn_->write_raw_chunk(std::string(data), false)) gone_.cancel();
    return !gone_.is_cancelled();
  }
  void end_stream() override {
    if (state_ != State::Streaming) return;
    state_ = State::Done;
    if (!gone_.is_cancelled()) conn_->write_raw_chunk({}, true);
  }
  std::unique_ptr<WebsocketPeer> accept_websocket(std::vector<std::pair<std::string, std::string>> headers,
                                                  size_t message_limit) override {
    if (state_ != State::Fresh) return nullptr;
    state_ = State::Done;
    return conn_->upgrade(std::move(headers), message_limit);
  }
  bool is_websocket_upgrade() const override { return conn_->websocket_requested(); }

  // Polled while the handler runs: a client that hangs up cancels its work.
  void watch() {
    watcher_ = std::thread([this] {
      while (!done_.wait_for(std::chrono::milliseconds(200))) {
        if (state_ == State::Done) continue;
        if (conn_->client_hung_up()) {
          gone_.cancel();
          return;
        }
      }
    });
  }
  void unwatch() {
    done_.cancel();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  enum class State { Fresh, Streaming, Done };
  std::shared_ptr<Connection<Stream>> conn_;
  HttpRequest req_;
  base::CancellationToken gone_;
  base::CancellationToken done_;
  std::atomic<State> state_{State::Fresh};
  std::thread watcher_;
};

template <class Stream>
void Connection<Stream>::dispatch(const Route& route, HttpRequest req) {
  {
    std::lock_guard lock(server_.m);
    if (server_.stopped) return;
    ++server_.handlers;
  }
  Handler handler = route.handler;
  // The handler keeps the server's state alive: it may outlive a stop's grace.
  std::shared_ptr<Impl> server = server_.self.lock();
  base::spawn_blocking([server, handler, self = this->shared_from_this(), req = std::move(req)]() mutable {
    {
      StreamExchange<Stream> exchange(*server, self, std::move(req));
      exchange.watch();
      try {
        handler(exchange);
      } catch (const std::exception& e) {
        LOG_ERROR(kLog, "account: a handler failed: {}", e.what());
      }
      exchange.unwatch();
    }
    self.reset();
    std::lock_guard lock(server->m);
    --server->handlers;
    server->idle.notify_all();
  });
}

// Accepts with accept4 rather than the acceptor's own accept, so a socket is
// close-on-exec from its first moment: a sign-in's restart by exec can come
// between any two instructions of this loop.
template <class Acceptor, class OnSocket>
void accept_next(Impl& server, Acceptor& acceptor, OnSocket on_socket) {
  acceptor.async_wait(Acceptor::wait_read, [&server, &acceptor, on_socket](error_code ec) {
    if (ec == asio::error::operation_aborted || server.stopped) return;
    if (!ec) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        generic::socket socket(asio::make_strand(server.io));
        error_code assign_ec;
        socket.assign(generic(acceptor.local_endpoint().protocol()), fd, assign_ec);
        if (assign_ec) {
          ::close(fd);
        } else if (server.connections.fetch_add(1) >= server.options.max_connections) {
          server.connections--;
          LOG_WARN(kLog, "account: too many connections, one refused");
        } else {
          on_socket(std::move(socket));
        }
      }
    }
    accept_next(server, acceptor, on_socket);
  });
}

}  // namespace

void HttpServer::Impl::accept_unix() {
  unix_acceptor->native_non_blocking(true);
  accept_next(*this, *unix_acceptor, [this](generic::socket socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
      connections--;
      LOG_WARN(kLog, "account: refused a connection from user {}", cred.uid);
      return;
    }
    std::make_shared<Connection<PlainStream>>(*this, PlainStream(std::move(socket)))->start();
  });
}

void HttpServer::Impl::accept_tcp() {
  tcp_acceptor->native_non_blocking(true);
  accept_next(*this, *tcp_acceptor, [this](generic::socket socket) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    std::string peer = "?";
    if (getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      tcp::endpoint remote;
      std::memcpy(remote.data(), &addr, std::min<size_t>(len, remote.capacity()));
      remote.resize(len);
      peer = remote.address().to_string();
    }
    if (tls) {
      auto conn = std::make_shared<Connection<TlsStream>>(*this, TlsStream(PlainStream(std::move(socket)), *tls));
      conn->peer_ = peer;
      conn->start();
    } else {
      auto conn = std::make_shared<Connection<PlainStream>>(*this, PlainStream(std::move(socket)));
      conn->peer_ = peer;
      conn->start();
    }
  });
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), port_(impl_->bound_port) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return port_; }

base::Result<int> bind_unix_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::err(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) {
    ::close(fd);
    return base::err("socket path too long: " + path.string());
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // Nobody else may even try: the folder is private, and the socket is
  // made ours alone before it listens (no process-wide umask change, which
  // would narrow files that other threads create meanwhile).
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  if (bound == 0 && ::chmod(path.c_str(), 0600) != 0) {
    bound = -1;
    bind_errno = errno;
  }
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string why = std::strerror(bound != 0 ? bind_errno : errno);
    ::close(fd);
    return base::err("could not listen on " + path.string() + ": " + why);
  }
  return fd;
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::serve_unix(int fd, const std::filesystem::path& path,
                                                                 ServerOptions options,
                                                                 std::shared_ptr<Router> router) {
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->options = std::move(options);
  impl->router = std::move(router);
  impl->unix_path = path;
  try {
    impl->unix_acceptor.emplace(impl->io, local(), fd);
  } catch (const std::exception& e) {
    ::close(fd);
    return base::err(std::string("could not listen: ") + e.what());
  }
  impl->accept_unix();
  impl->start_threads();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::listen_unix(const std::filesystem::path& path,
                                                                  ServerOptions options,
                                                                  std::shared_ptr<Router> router) {
  auto fd = bind_unix_socket(path);
  if (!fd) return std::unexpected(fd.error());
  return serve_unix(*fd, path, std::move(options), std::move(router));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::listen_tcp(const std::string& host, uint16_t port,
                                                                 ServerOptions options,
                                                                 std::shared_ptr<Router> router) {
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->options = std::move(options);
  impl->router = std::move(router);
  try {
    if (impl->options.tls) {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->tls->use_certificate_chain_file(impl->options.tls->certificate_chain.string());
      auto key = read_tls_key(impl->options.tls->private_key);
      if (!key) return std::unexpected(key.error());
      struct Wipe {
        std::string& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
      } wipe{*key};
      impl->tls->use_private_key(asio::buffer(*key), ssl::context::pem);
    }
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return base::err("not an IP address: " + host);
    tcp::endpoint endpoint(address, port);
    impl->tcp_acceptor.emplace(impl->io);
    impl->tcp_acceptor->open(endpoint.protocol());
    close_on_exec(impl->tcp_acceptor->native_handle());
    impl->tcp_acceptor->set_option(asio::socket_base::reuse_address(true));
    impl->tcp_acceptor->bind(endpoint, ec);
    if (ec) return base::err("could not bind " + host + ":" + std::to_string(port) + ": " + ec.message());
    impl->tcp_acceptor->listen(asio::socket_base::max_listen_connections);
    impl->bound_port = impl->tcp_acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return base::err(std::string("could not listen: ") + e.what());
  }
  impl->accept_tcp();
  impl->start_threads();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  if (!impl_) return;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    s.stopped = true;
  }
  asio::post(s.io, [&s] {
    error_code ignored;
    if (s.unix_acceptor) s.unix_acceptor->close(ignored);
    if (s.tcp_acceptor) s.tcp_acceptor->close(ignored);
  });
  s.stopping.cancel();
  {
    std::unique_lock lock(s.m);
    if (!s.idle.wait_for(lock, grace, [&] { return s.handlers == 0; })) {
      LOG_WARN(kLog, "account: {} requests were still running at the stop", s.handlers);
    }
  }
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  if (!s.unix_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(s.unix_path, ignored);
  }
  // A handler that outlived the grace keeps the state until it ends.
  impl_.reset();
}

}  // namespace nelvo::account
