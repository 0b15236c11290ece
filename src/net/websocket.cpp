#include "net/websocket.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <deque>
#include <filesystem>

#include "base/log.hpp"
#include "net/http.hpp"
#include "net/local_route.hpp"
#include "net/loopback_peer.hpp"
#include "net/url.hpp"

namespace nelvo::net::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr const char* kTarget = "nelvo_lib::net::websocket";
}

struct Runtime::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}
Runtime::~Runtime() = default;

base::Result<std::unique_ptr<Runtime>> Runtime::create() {
  try {
    return std::unique_ptr<Runtime>(new Runtime());
  } catch (const std::exception& e) {
    return base::err(std::string("event loop could not be built: ") + e.what());
  }
}

void Runtime::wake() {
  asio::post(impl_->io, [] {});
}

void Runtime::wait_until(Clock::time_point deadline) {
  if (impl_->io.stopped()) impl_->io.restart();
  impl_->io.run_one_until(deadline);
}

// One connection, on whichever stream type the scheme needs.
struct Connection::Impl {
  virtual ~Impl() = default;
  std::deque<Received> inbox;
  bool broken = false;
  virtual void start_reading() = 0;
  virtual void send(Message::Kind kind, std::string data, std::function<void(error_code)> done) = 0;
  virtual void close_frame(std::function<void(error_code)> done) = 0;
  virtual void shut() = 0;
};

namespace {

template <class Stream>
struct Session final : Connection::Impl, std::enable_shared_from_this<Session<Stream>> {
  Session(asio::io_context& io, std::unique_ptr<ssl::context> ctx_in) : ctx(std::move(ctx_in)), ws_(make(io)) {}

  std::unique_ptr<ssl::context> ctx;
  ws::stream<Stream> ws_;
  beast::flat_buffer buffer;

  ws::stream<Stream> make(asio::io_context& io) {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      return ws::stream<Stream>(io, *ctx);
    } else {
      return ws::stream<Stream>(io);
    }
  }

  void start_reading() override {
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping || kind == ws::frame_type::pong) {
        inbox.push_back({Received::Kind::Message,
                         {kind == ws::frame_type::ping ? Message::Kind::Ping : Message::Kind::Pong,
                          std::string(payload)},
                         {}});
      }
    });
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer, [self = this->shared_from_this()](error_code ec, size_t) {
      if (!ec) {
        auto data = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        self->inbox.push_back({Received::Kind::Message,
                               {self->ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary, std::move(data)},
                               {}});
        self->read_next();
        return;
      }
      self->broken = true;
      if (ec == ws::error::closed) {
        self->inbox.push_back({Received::Kind::Closed, {}, {}});
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                 ec == asio::ssl::error::stream_truncated) {
        self->inbox.push_back({Received::Kind::Ended, {}, {}});
      } else if (ec != asio::error::operation_aborted) {
        self->inbox.push_back({Received::Kind::Error, {}, ec.message()});
      }
    });
  }

  void send(Message::Kind kind, std::string data, std::function<void(error_code)> done) override {
    auto self = this->shared_from_this();
    auto payload = std::make_shared<std::string>(std::move(data));
    auto cb = [self, payload, done = std::move(done)](error_code ec, auto&&...) { done(ec); };
    switch (kind) {
      case Message::Kind::Text:
      case Message::Kind::Binary:
        ws_.text(kind == Message::Kind::Text);
        ws_.async_write(asio::buffer(*payload), std::move(cb));
        return;
      case Message::Kind::Ping:
      case Message::Kind::Pong: {
        if (payload->size() > ws::ping_data::static_capacity) {
          cb(asio::error::message_size);
          return;
        }
        ws::ping_data ping(payload->data(), payload->size());
        if (kind == Message::Kind::Ping) {
          ws_.async_ping(ping, std::move(cb));
        } else {
          ws_.async_pong(ping, std::move(cb));
        }
        return;
      }
    }
  }

  void close_frame(std::function<void(error_code)> done) override {
    ws_.async_close(ws::close_reason{}, [self = this->shared_from_this(), done = std::move(done)](error_code ec) {
      done(ec);
    });
  }

  void shut() override {
    broken = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;
using LocalStream = beast::basic_stream<asio::local::stream_protocol>;
using LocalSession = Session<LocalStream>;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Connects to each resolved address in turn, on a socket that is
// close-on-exec from its first moment (the program restarts by exec while
// other threads connect), and checks a loopback server's owner when asked.
struct Dialer : std::enable_shared_from_this<Dialer> {
  Dialer(tcp::socket& socket_in, tcp::resolver::results_type results_in, bool check_in,
         std::shared_ptr<std::optional<std::string>> refused_in, std::function<void(error_code)> done_in)
      : socket(socket_in), results(std::move(results_in)), check(check_in), refused(std::move(refused_in)),
        done(std::move(done_in)) {}
  tcp::socket& socket;
  tcp::resolver::results_type results;
  bool check;
  std::shared_ptr<std::optional<std::string>> refused;
  std::function<void(error_code)> done;

  void next(size_t at, error_code last) {
    error_code ignored;
    socket.close(ignored);
    if (at >= results.size()) return done(last ? last : asio::error::host_not_found);
    tcp::endpoint endpoint = std::next(results.begin(), static_cast<std::ptrdiff_t>(at))->endpoint();
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return done(error_code(errno, boost::system::system_category()));
    error_code assigned;
    socket.assign(endpoint.protocol(), fd, assigned);
    if (assigned) {
      ::close(fd);
      return done(assigned);
    }
    socket.async_connect(endpoint, [self = shared_from_this(), at](error_code ec) {
      if (ec == asio::error::operation_aborted) return self->done(ec);
      if (ec) return self->next(at + 1, ec);
      if (self->check) {
        error_code e1, e2;
        auto server = self->socket.remote_endpoint(e1);
        auto client = self->socket.local_endpoint(e2);
        if (e1 || e2) return self->done(e1 ? e1 : e2);
        *self->refused = refuse_untrusted_loopback(server.address().to_string(), server.port(),
                                                   client.address().to_string(), client.port());
        if (*self->refused) return self->done(asio::error::access_denied);
      }
      self->done(ec);
    });
  }
};

// Runs the loop until `done` is set, the deadline passes or `abort` says so.
enum class Wait { Done, TimedOut, Aborted };
Wait run_until(Runtime& runtime, const bool& done, std::optional<Clock::time_point> deadline,
               const AbortCheck& abort) {
  while (!done) {
    if (abort && abort()) return Wait::Aborted;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return Wait::TimedOut;
    runtime.wait_until(deadline ? *deadline : now + std::chrono::hours(24));
  }
  return Wait::Done;
}

// Lets the cancelled operations of a shut connection finish.
void drain(Runtime& runtime, const bool& done) {
  auto limit = Clock::now() + std::chrono::seconds(5);
  while (!done && Clock::now() < limit) runtime.wait_until(limit);
}

// The program's own service: the same handshake over its private socket.
std::expected<std::shared_ptr<Connection::Impl>, ConnectError> connect_local(
    Runtime& runtime, const ConnectOptions& options, const std::filesystem::path& socket, const std::string& host_header,
    const std::string& target, std::optional<Clock::time_point> deadline, const AbortCheck& abort);

}  // namespace

std::expected<std::unique_ptr<Connection>, ConnectError> Connection::connect(Runtime& runtime,
                                                                             const ConnectOptions& options,
                                                                             std::optional<Clock::time_point> deadline,
                                                                             const AbortCheck& abort) {
  auto fail = [](ConnectError::Kind kind, std::string message) {
    return std::unexpected(ConnectError{kind, 0, std::nullopt, std::move(message)});
  };
  auto url = parse_url(options.url);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || !url->username.empty() || !url->password.empty()) {
    return fail(ConnectError::Kind::InvalidRequest, "not a websocket URL");
  }
  for (const auto& h : options.headers) {
    if (!http::is_valid_header_name(h.name) || !http::is_valid_header_value(h.value)) {
      return fail(ConnectError::Kind::InvalidRequest, "invalid header " + h.name);
    }
  }
  const bool tls = url->scheme == "wss";
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(url->effective_port());
  const std::string target = url->path + (url->query ? "?" + *url->query : "");
  const std::string host_header = url->host_port();

  auto& io = runtime.impl().io;
  if (auto socket = socket_for_url(options.url)) {
    if (tls) return fail(ConnectError::Kind::InvalidRequest, "a local service speaks no TLS");
    auto local = connect_local(runtime, options, *socket, host_header, target, deadline, abort);
    if (!local) return std::unexpected(std::move(local.error()));
    (*local)->start_reading();
    return std::unique_ptr<Connection>(new Connection(runtime, *local));
  }
  std::shared_ptr<Connection::Impl> impl;
  ws::stream<beast::tcp_stream>* plain = nullptr;
  ws::stream<beast::ssl_stream<beast::tcp_stream>>* secure = nullptr;
  try {
    if (tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      ctx->set_default_verify_paths();
      if (options.ca_file) ctx->load_verify_file(*options.ca_file);
      ctx->set_verify_mode(ssl::verify_peer);
      auto s = std::make_shared<TlsSession>(io, std::move(ctx));
      secure = &s->ws_;
      impl = s;
    } else {
      auto s = std::make_shared<PlainSession>(io, nullptr);
      plain = &s->ws_;
      impl = s;
    }
  } catch (const std::exception& e) {
    return fail(ConnectError::Kind::Failed, std::string("TLS setup failed: ") + e.what());
  }

  auto headers = options.headers;
  auto decorate = [headers](beast::http::request<beast::http::empty_body>& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  };
  if (plain) plain->set_option(ws::stream_base::decorator(decorate));
  if (secure) secure->set_option(ws::stream_base::decorator(decorate));
  LOG_DEBUG(kTarget, "websocket: connecting to {} (headers: {})", url->origin(), [&] {
    std::string names;
    for (const auto& h : options.headers) names += (names.empty() ? "" : ", ") + h.name;
    return names;
  }());

  auto resolver = std::make_shared<tcp::resolver>(io);
  auto response = std::make_shared<ws::response_type>();
  auto state = std::make_shared<std::pair<bool, error_code>>(false, error_code{});
  auto finish = [state](error_code ec) {
    state->first = true;
    state->second = ec;
  };
  beast::tcp_stream* lowest = plain ? &beast::get_lowest_layer(*plain) : &beast::get_lowest_layer(*secure);

  auto on_ws_ready = [=]() {
    if (plain) {
      plain->async_handshake(*response, host_header, target, [impl, finish](error_code ec) { finish(ec); });
    } else {
      secure->async_handshake(*response, host_header, target, [impl, finish](error_code ec) { finish(ec); });
    }
  };
  auto on_connected = [=](error_code ec) {
    if (ec) return finish(ec);
    if (!secure) return on_ws_ready();
    if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(secure->next_layer().native_handle(), host.c_str())) {
      return finish(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    secure->next_layer().set_verify_callback(ssl::host_name_verification(host));
    secure->next_layer().async_handshake(ssl::stream_base::client, [=](error_code ec2) {
      if (ec2) return finish(ec2);
      on_ws_ready();
    });
  };
  auto refused = std::make_shared<std::optional<std::string>>();
  resolver->async_resolve(host, port, [=, check = options.check_loopback_owner](error_code ec,
                                                                               tcp::resolver::results_type results) {
    if (ec) return finish(ec);
    auto dialer = std::make_shared<Dialer>(lowest->socket(), std::move(results), check, refused,
                                           [=](error_code e) { on_connected(e); });
    dialer->next(0, {});
  });

  Wait outcome = run_until(runtime, state->first, deadline, abort);
  if (outcome != Wait::Done) {
    resolver->cancel();
    impl->shut();
    drain(runtime, state->first);
    if (outcome == Wait::Aborted) return fail(ConnectError::Kind::Aborted, "connection abandoned");
    return fail(ConnectError::Kind::TimedOut, "connection timed out");
  }
  if (state->second == ws::error::upgrade_declined) {
    ConnectError e{ConnectError::Kind::Refused, static_cast<uint16_t>(response->result_int()), std::nullopt,
                   "handshake refused"};
    if (!response->body().empty()) e.body = response->body();
    impl->shut();
    return std::unexpected(std::move(e));
  }
  if (state->second) {
    impl->shut();
    return fail(ConnectError::Kind::Failed, *refused ? **refused : state->second.message());
  }
  impl->start_reading();
  return std::unique_ptr<Connection>(new Connection(runtime, impl));
}

namespace {

std::expected<std::shared_ptr<Connection::Impl>, ConnectError> connect_local(
    Runtime& runtime, const ConnectOptions& options, const std::filesystem::path& socket, const std::string& host_header,
    const std::string& target, std::optional<Clock::time_point> deadline, const AbortCheck& abort) {
  auto& io = runtime.impl().io;
  auto s = std::make_shared<LocalSession>(io, nullptr);
  auto headers = options.headers;
  s->ws_.set_option(ws::stream_base::decorator([headers](beast::http::request<beast::http::empty_body>& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  auto response = std::make_shared<ws::response_type>();
  auto state = std::make_shared<std::pair<bool, error_code>>(false, error_code{});
  auto finish = [state](error_code ec) {
    state->first = true;
    state->second = ec;
  };
  // Close-on-exec before it connects: the program restarts by exec.
  auto& lowest = beast::get_lowest_layer(s->ws_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  error_code assigned = fd < 0 ? error_code(errno, boost::system::system_category()) : error_code{};
  if (fd >= 0) {
    lowest.socket().assign(asio::local::stream_protocol(), fd, assigned);
    if (assigned) ::close(fd);
  }
  if (assigned) return std::unexpected(ConnectError{ConnectError::Kind::Failed, 0, std::nullopt, assigned.message()});
  lowest.socket().async_connect(asio::local::stream_protocol::endpoint(socket.string()), [=](error_code ec) {
    if (ec) return finish(ec);
    s->ws_.async_handshake(*response, host_header, target, [s, finish](error_code e) { finish(e); });
  });
  Wait outcome = run_until(runtime, state->first, deadline, abort);
  if (outcome != Wait::Done) {
    s->shut();
    drain(runtime, state->first);
    if (outcome == Wait::Aborted) return std::unexpected(ConnectError{ConnectError::Kind::Aborted, 0, std::nullopt, "connection abandoned"});
    return std::unexpected(ConnectError{ConnectError::Kind::TimedOut, 0, std::nullopt, "connection timed out"});
  }
  if (state->second == ws::error::upgrade_declined) {
    ConnectError e{ConnectError::Kind::Refused, static_cast<uint16_t>(response->result_int()), std::nullopt,
                   "handshake refused"};
    if (!response->body().empty()) e.body = response->body();
    s->shut();
    return std::unexpected(std::move(e));
  }
  if (state->second) {
    s->shut();
    return std::unexpected(ConnectError{ConnectError::Kind::Failed, 0, std::nullopt, state->second.message()});
  }
  return s;
}

}  // namespace

Connection::~Connection() { impl_->shut(); }

std::optional<Received> Connection::take() {
  if (impl_->inbox.empty()) return std::nullopt;
  Received r = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return r;
}

SendResult Connection::send(Message::Kind kind, std::string_view data, std::optional<Clock::time_point> deadline,
                            const AbortCheck& abort) {
  if (impl_->broken) return SendResult::Failed;
  auto state = std::make_shared<std::pair<bool, error_code>>(false, error_code{});
  impl_->send(kind, std::string(data), [state](error_code ec) {
    state->first = true;
    state->second = ec;
  });
  Wait outcome = run_until(*runtime_, state->first, deadline, abort);
  if (outcome != Wait::Done) {
    impl_->shut();
    drain(*runtime_, state->first);
    return outcome == Wait::Aborted ? SendResult::Aborted : SendResult::TimedOut;
  }
  return state->second ? SendResult::Failed : SendResult::Sent;
}

void Connection::close(std::chrono::milliseconds grace) {
  if (impl_->broken) return;
  auto state = std::make_shared<std::pair<bool, error_code>>(false, error_code{});
  impl_->close_frame([state](error_code ec) {
    state->first = true;
    state->second = ec;
  });
  run_until(*runtime_, state->first, Clock::now() + grace, {});
  impl_->shut();
}

}  // namespace nelvo::net::websocket
