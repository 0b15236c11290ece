#include "account/http_server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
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

constexpr const char* kBadRequest = "请求格式无效";
constexpr const char* kTooLarge = "请求内容过大";
constexpr const char* kNotJson = "请求内容需为 JSON";
constexpr const char* kNoRoute = "接口不存在";
constexpr const char* kBadMethod = "请求方法无效";
constexpr const char* kWrongHost = "请求的主机名不属于本服务";
constexpr const char* kBusy = "服务繁忙，请稍后重试";
constexpr const char* kFailed = "服务暂时不可用，请稍后重试";
constexpr const char* kRetrySeconds = "5";

// A refusal sent before the body was read: the client may still be sending
// it, so its bytes are read away for a while before the socket closes (a
// close with bytes unread resets the connection, and the client could lose
// the answer).
constexpr auto kLinger = std::chrono::seconds(5);
// Accepting pauses this long when descriptors run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A flood's warnings: one line per period, with the count.
constexpr auto kWarningPeriod = std::chrono::seconds(10);
// A chunked body takes its part of the budget in steps as it grows.
constexpr size_t kChunkedStep = 1024 * 1024;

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

bool is_parameter(std::string_view part) { return part.size() > 2 && part.front() == '{' && part.back() == '}'; }

bool path_matches(const std::vector<std::string>& want, const std::vector<std::string_view>& got,
                  std::map<std::string, std::string>* params) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (is_parameter(want[i]) ? got[i].empty() : want[i] != got[i]) return false;
  }
  if (params) {
    params->clear();
    for (size_t i = 0; i < want.size(); ++i) {
      if (is_parameter(want[i])) params->emplace(want[i].substr(1, want[i].size() - 2), percent_decode(got[i]));
    }
  }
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

void Router::add(Route route) {
  std::vector<std::string> parts;
  for (auto part : segments(route.path)) parts.emplace_back(part);
  patterns_.push_back(std::move(parts));
  routes_.push_back(std::move(route));
}

const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params, bool& path_known) const {
  path_known = false;
  const auto got = segments(path);
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (!path_matches(patterns_[i], got, nullptr)) continue;
    path_known = true;
    if (routes_[i].method == method) {
      path_matches(patterns_[i], got, &params);
      return &routes_[i];
    }
  }
  return nullptr;
}

// ---- the server ----

namespace {

HttpResponse refusal(bool text, int status, std::string_view message) {
  return text ? text_reply(status, message) : message_reply(status, message);
}

// A warning that a flood would repeat: one line per period, with a count.
class RareWarning {
 public:
  explicit RareWarning(const char* what) : what_(what) {}
  void note() {
    std::lock_guard lock(m_);
    ++count_;
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < kWarningPeriod) return;
    LOG_WARN(kLog, "account: {} ({} in all since the last such line)", what_, count_);
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  const char* what_;
  std::mutex m_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  size_t count_ = 0;
};

// One thread for the whole server notices clients that hang up while their
// handler runs (a hang-up cancels the handler's work). It watches a
// duplicate of each descriptor, so a descriptor closed and reused meanwhile
// is never touched.
class Watcher {
 public:
  Watcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      int e = errno;
      close_fds();
      throw std::system_error(e, std::generic_category(), "hang-up watcher");
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      close_fds();
      throw;
    }
  }
  ~Watcher() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& [id, w] : watched_) ::close(w.fd);
    close_fds();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // 0 when it cannot watch (no descriptor left): the handler then only
  // learns of a hang-up from a failed write.
  uint64_t watch(int fd, base::CancellationToken gone) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return 0;
    std::lock_guard lock(m_);
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;  // and, always, EPOLLHUP and EPOLLERR
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, dup, &ev) != 0) {
      ::close(dup);
      return 0;
    }
    watched_.emplace(id, Watched{dup, std::move(gone)});
    return id;
  }
  void unwatch(uint64_t id) {
    std::lock_guard lock(m_);
    forget(id);
  }

 private:
  struct Watched {
    int fd;
    base::CancellationToken gone;
  };
  void run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        std::optional<base::CancellationToken> gone;
        {
          std::lock_guard lock(m_);
          if (auto it = watched_.find(id); it != watched_.end()) gone = it->second.gone;
          forget(id);
        }
        if (gone) gone->cancel();
      }
    }
  }
  void forget(uint64_t id) {
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    watched_.erase(it);
  }
  void close_fds() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex m_;
  std::map<uint64_t, Watched> watched_;
  uint64_t next_ = 1;
  std::thread thread_;
};

// The threads of the quick routes. They outlive the server when one of them
// ends it (its last request holds it): they end once told and idle.
class Workers {
 public:
  explicit Workers(size_t n) : s_(std::make_shared<State>()) {
    try {
      for (size_t i = 0; i < n; ++i) std::thread([s = s_] { run(*s); }).detach();
    } catch (...) {
      close();
      throw;
    }
  }
  ~Workers() { close(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(std::function<void()> job) {
    std::unique_lock lock(s_->m);
    s_->jobs.push_back(std::move(job));
    s_->queued.store(s_->jobs.size(), std::memory_order_relaxed);
    const bool wake = s_->idle > 0;
    lock.unlock();
    if (wake) s_->cv.notify_one();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::atomic<size_t> queued{0};  // jobs.size(), read without the lock
    size_t idle = 0;
    bool closing = false;
  };
  // Under load the next request comes within microseconds: a worker looks
  // for it this long before it sleeps, which spares the wake-up of a sleeper
  // for every request.
  static constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);
  static void run(State& s) {
    std::unique_lock lock(s.m);
    for (;;) {
      if (s.jobs.empty() && !s.closing) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
        // No yield: on a busy machine it would give the processor away for
        // a whole time slice while a request waits for this worker.
        while (s.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        }
        lock.lock();
      }
      while (s.jobs.empty()) {
        if (s.closing) return;
        ++s.idle;
        s.cv.wait(lock);
        --s.idle;
      }
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      s.queued.store(s.jobs.size(), std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  void close() {
    {
      std::lock_guard lock(s_->m);
      s_->closing = true;
    }
    s_->cv.notify_all();
  }
  std::shared_ptr<State> s_;
};

struct ConnectionBase {
  virtual ~ConnectionBase() = default;
  // Ends what the connection waits for, at the server's stop.
  virtual void abort() = 0;
};

}  // namespace

struct HttpServer::Impl {
  ServerOptions options;
  std::shared_ptr<Router> router;
  // What a reload replaces. A connection takes the TLS context of its
  // accept and keeps it; each request reads the rest anew.
  struct Current {
    std::vector<AddressRange> trusted_proxies;
    std::string public_host;
    std::shared_ptr<ssl::context> tls;
  };
  mutable std::mutex current_m;
  std::shared_ptr<const Current> current_;
  std::shared_ptr<const Current> current() const {
    std::lock_guard lock(current_m);
    return current_;
  }
  void set_current(std::shared_ptr<const Current> c) {
    std::lock_guard lock(current_m);
    current_ = std::move(c);
  }
  // Plain TCP: the Host names it answers for itself (its listen address,
  // localhost). Empty: every Host (a Unix socket, TLS).
  std::vector<std::string> own_hosts;
  // Whether a request with this Host is for this server.
  bool host_allowed(const std::optional<std::string>& host, bool from_proxy, const Current& now) const {
    if (own_hosts.empty()) return true;
    auto name = host ? host_name(*host) : std::nullopt;
    if (!name) return false;
    if (!now.public_host.empty() && *name == now.public_host) return true;
    if (from_proxy && !now.public_host.empty()) return false;
    return std::find(own_hosts.begin(), own_hosts.end(), *name) != own_hosts.end();
  }
  std::atomic<bool> stopped{false};
  base::CancellationToken stopping;
  mutable std::mutex m;
  std::condition_variable idle;
  // Under m.
  size_t handlers = 0;
  std::array<size_t, kHandlerKinds> running{};
  size_t connections = 0;
  std::map<std::string, size_t> connections_by_client;
  std::map<std::string, size_t> uploads_by_client;
  size_t body_bytes = 0;
  size_t accept_failures = 0;
  uint64_t next_connection = 1;
  std::map<uint64_t, std::weak_ptr<ConnectionBase>> live;
  RareWarning too_many{"too many connections: one refused"};
  RareWarning no_descriptors{"out of descriptors: accepting pauses"};
  RareWarning no_thread{"no thread for a request: answered 503"};
  RareWarning busy{"every handler of a kind is busy: answered 503"};
  RareWarning uploads{"too many uploads from one client: answered 503"};
  RareWarning spent{"the budget of body bytes is spent: answered 503"};
  uid_t uid = geteuid();
  uint16_t bound_port = 0;
  std::filesystem::path unix_path;
  std::weak_ptr<Impl> self;
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<Workers> quick;
  std::vector<std::thread> threads;
  // Destroyed before the members above: the queued connections it drops use them.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<local::acceptor> unix_acceptor;
  std::optional<tcp::acceptor> tcp_acceptor;
  asio::steady_timer pause{io};

  void start() {
    watcher = std::make_unique<Watcher>();
    quick = std::make_unique<Workers>(std::max<size_t>(2, options.io_threads));
    work.emplace(io.get_executor());
    try {
      for (size_t i = 0; i < std::max<size_t>(1, options.io_threads); ++i) {
        threads.emplace_back([server = self.lock()] { server->run_io(); });
      }
    } catch (...) {
      io.stop();
      for (auto& t : threads) t.join();
      threads.clear();
      throw;
    }
  }

  // An exception from one completion ends that operation (its connection
  // goes with its handler) and the loop runs on; out of memory stays fatal.
  void run_io() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        LOG_ERROR(kLog, "account: a connection failed: {}", e.what());
      } catch (...) {
        LOG_ERROR(kLog, "account: a connection failed");
      }
    }
  }

  void accept_unix();
  void accept_tcp();

  // Counts a new connection; false when it is one too many.
  bool admit(const std::string& key) {
    std::lock_guard lock(m);
    if (connections >= options.max_connections ||
        (!key.empty() && connections_by_client[key] >= options.connections_per_client)) {
      if (!key.empty() && connections_by_client[key] == 0) connections_by_client.erase(key);
      return false;
    }
    ++connections;
    if (!key.empty()) ++connections_by_client[key];
    return true;
  }
  void release(const std::string& key) {
    std::lock_guard lock(m);
    --connections;
    if (!key.empty() && --connections_by_client[key] == 0) connections_by_client.erase(key);
  }
  bool take_upload(const std::string& key) {
    std::lock_guard lock(m);
    size_t& n = uploads_by_client[key];
    if (n >= options.uploads_per_client) return false;
    ++n;
    return true;
  }
  void give_upload(const std::string& key) {
    std::lock_guard lock(m);
    if (--uploads_by_client[key] == 0) uploads_by_client.erase(key);
  }
  bool take_budget(size_t bytes) {
    std::lock_guard lock(m);
    if (bytes > options.body_bytes_in_flight - body_bytes) return false;
    body_bytes += bytes;
    return true;
  }
  void give_budget(size_t bytes) {
    std::lock_guard lock(m);
    body_bytes -= bytes;
  }
  // The last handler of a stopped server lets its loop end.
  void handler_ended(size_t kind) {
    std::lock_guard lock(m);
    --running[kind];
    if (--handlers == 0 && stopped) io.stop();
    idle.notify_all();
  }
  uint64_t enlist(std::weak_ptr<ConnectionBase> c) {
    std::lock_guard lock(m);
    uint64_t id = next_connection++;
    live.emplace(id, std::move(c));
    return id;
  }
  void delist(uint64_t id) {
    std::lock_guard lock(m);
    live.erase(id);
  }
  void abort_connections() {
    std::vector<std::shared_ptr<ConnectionBase>> open;
    {
      std::lock_guard lock(m);
      for (auto& [id, weak] : live)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->abort();
  }
};

namespace {

using Impl = HttpServer::Impl;

// Runs `start(done)` on the strand and waits for `done(ec)`. It always waits:
// what `start` captures by reference must outlive the operation. Every
// operation ends, since the stop closes the sockets and the loop runs until
// the last handler has returned. An operation that ended by an exception
// (the loop caught it) never calls `done`: its promise breaks.
template <class Executor, class Start>
error_code on_strand(const Executor& strand, Start&& start) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto future = promise->get_future();
  asio::post(strand, [promise, &start]() mutable {
    start([promise](error_code ec) { promise->set_value(ec); });
  });
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return asio::error::operation_aborted;
  }
}

// The lowest socket's descriptor, for the hang-up watch and credentials.
template <class Stream>
int native_fd(Stream& stream) {
  return beast::get_lowest_layer(stream).socket().native_handle();
}

template <class Stream>
struct WsPeer final : WebsocketPeer {
  WsPeer(Impl& server, ws::stream<Stream> stream, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(stream)), fd_(native_fd(ws_)) {
    stop_ = server.stopping.on_cancel([this] { shut(); });
  }

  ws::stream<Stream>& stream() { return ws_; }

  std::optional<Message> read(const base::CancellationToken& token) override {
    auto reg = token.on_cancel([this] { shut(); });
    beast::flat_buffer buffer;
    error_code ec = on_strand(ws_.get_executor(), [&](auto done) {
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
    error_code ec = on_strand(ws_.get_executor(), [&](auto done) {
      ws_.binary(true);
      ws_.async_write(asio::buffer(data), [done](error_code e, size_t) { done(e); });
    });
    return !ec;
  }

  void close() override {
    std::lock_guard lock(send_m_);
    on_strand(ws_.get_executor(), [&](auto done) {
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
  // Before the stream, which uses it to its end.
  std::shared_ptr<ssl::context> tls_;
  ws::stream<Stream> ws_;
  int fd_;
  mutable std::mutex m_;
  std::mutex send_m_;
  std::string reason_;
  // Last, so it ends first: no stop shuts the descriptor once it may close.
  base::CancellationToken::Registration stop_;
};

// Who is on the other end of a connection.
struct Peer {
  std::optional<IpAddress> ip;  // none on the Unix socket
  // What the connection counts against; "" when nothing per client.
  std::string connection_key;
};

template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Impl& server, Stream stream, Peer peer, std::shared_ptr<ssl::context> tls = nullptr)
      : server_(server),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        peer_(std::move(peer)) {}
  ~Connection() override {
    server_.delist(id_);
    give_back();
    server_.release(peer_.connection_key);
  }

  void start() {
    id_ = server_.enlist(this->weak_from_this());
    if constexpr (requires(Stream& s) { s.async_handshake(ssl::stream_base::server, [](error_code) {}); }) {
      beast::get_lowest_layer(*stream_).expires_after(server_.options.header_timeout);
      stream_->async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return;
        self->read_head(self->server_.options.header_timeout);
      });
    } else {
      read_head(server_.options.header_timeout);
    }
  }

  void abort() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->close(); });
  }

  // ---- what the handler's exchange asks of the connection, from its thread ----

  struct BodyRead {
    bool read = false;
    std::optional<HttpResponse> refusal;  // to send when it was not read
  };

  BodyRead read_body(std::string& out, bool text) {
    if (body_complete_) return {true, {}};
    auto length = parser_->content_length();
    const size_t take = length ? static_cast<size_t>(*length) : std::min(kChunkedStep, limit_);
    if (!server_.take_budget(take)) {
      server_.spent.note();
      HttpResponse r = refusal(text, 503, kBusy);
      r.headers.emplace_back("Retry-After", kRetrySeconds);
      return {false, std::move(r)};
    }
    reserved_ += take;
    const double seconds = static_cast<double>(length ? *length : limit_) /
                           static_cast<double>(std::max<size_t>(1, server_.options.body_bytes_per_second));
    const auto deadline = std::chrono::steady_clock::now() + server_.options.body_timeout +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e6)));
    parser_->body_limit(limit_);
    error_code ec = on_strand(executor_, [&](auto done) {
      if (!stream_) return done(asio::error::not_connected);
      if (expect_continue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::get_lowest_layer(*stream_).expires_after(server_.options.idle_timeout);
        asio::async_write(*stream_, asio::buffer(kContinue),
                          [self = this->shared_from_this(), deadline, done](error_code e, size_t) mutable {
                            if (e) return done(e);
                            self->read_more(deadline, std::move(done));
                          });
        return;
      }
      read_more(deadline, std::move(done));
    });
    if (!ec) {
      out = std::move(parser_->get().body());
      body_complete_ = true;
      give_upload();
      return {true, {}};
    }
    if (ec == http::error::body_limit) return {false, refusal(text, 413, kTooLarge)};
    if (ec == asio::error::no_buffer_space) {
      server_.spent.note();
      HttpResponse r = refusal(text, 503, kBusy);
      r.headers.emplace_back("Retry-After", kRetrySeconds);
      return {false, std::move(r)};
    }
    if (ec.category() == error_code(http::error::bad_chunk).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return {false, refusal(text, 400, kBadRequest)};
    }
    // Too slow, or gone: nothing more is said on this connection.
    return {false, {}};
  }

  // Whether the connection may take another request once this one is answered.
  bool may_keep_alive() const {
    return body_complete_ && parser_->get().keep_alive() && !ws::is_upgrade(parser_->get()) && !server_.stopped;
  }

  // Writes a whole reply and goes on without the handler: to the next
  // request when `keep`, else to the connection's end. What the request held
  // is given back first, so the next request starts with nothing held.
  void reply(HttpResponse response, bool keep) {
    give_back();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    if (!response.content_type.empty() && response.status != 204) res->set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res->set(name, value);
    res->keep_alive(keep);
    res->body() = std::move(response.body);
    res->prepare_payload();
    asio::post(executor_, [self = this->shared_from_this(), res, keep] {
      if (!self->stream_) return;
      beast::get_lowest_layer(*self->stream_).expires_after(std::chrono::seconds(30));
      http::async_write(*self->stream_, *res, [self, res, keep](error_code ec, size_t) {
        if (ec) return self->close();
        if (keep && !self->server_.stopped) return self->read_head(self->server_.options.idle_timeout);
        self->linger();
      });
    });
  }

  error_code write_stream_head(int status, std::string content_type,
                               std::vector<std::pair<std::string, std::string>> headers) {
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-cache");
    for (const auto& [name, value] : headers) res.set(name, value);
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    return on_strand(executor_, [&](auto done) {
      if (!stream_) return done(asio::error::not_connected);
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
      http::async_write_header(*stream_, sr, [done](error_code ec, size_t) { done(ec); });
    });
  }

  error_code write_raw_chunk(std::string_view data, bool last) {
    return on_strand(executor_, [&](auto done) {
      if (!stream_) return done(asio::error::not_connected);
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
      if (last) {
        asio::async_write(*stream_, http::make_chunk_last(), [done](error_code ec, size_t) { done(ec); });
      } else {
        asio::async_write(*stream_, http::make_chunk(asio::buffer(data)), [done](error_code ec, size_t) { done(ec); });
      }
    });
  }

  std::unique_ptr<WebsocketPeer> upgrade(std::vector<std::pair<std::string, std::string>> headers, size_t limit) {
    if (!websocket_requested()) return nullptr;
    std::unique_ptr<WsPeer<Stream>> peer;
    error_code ec = on_strand(executor_, [&](auto done) {
      if (!stream_) return done(asio::error::not_connected);
      beast::get_lowest_layer(*stream_).expires_never();
      peer = std::make_unique<WsPeer<Stream>>(server_, ws::stream<Stream>(std::move(*stream_)), tls_);
      stream_.reset();
      auto& w = peer->stream();
      w.read_message_max(limit);
      w.auto_fragment(false);
      w.set_option(ws::stream_base::decorator([headers](ws::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
      w.async_accept(parser_->get(), [done](error_code e) { done(e); });
    });
    if (ec) return nullptr;
    return peer;
  }

  bool websocket_requested() const { return parser_ && ws::is_upgrade(parser_->get()); }
  int fd() const { return fd_; }

  // The exchange ended without a whole reply (a stream, a body that could
  // not be read, a failed upgrade): the connection ends.
  void finish() {
    give_back();
    on_strand(executor_, [&](auto done) {
      linger();
      done({});
    });
  }

 private:
  void read_head(std::chrono::milliseconds timeout) {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The route's limit is applied once the route is known; a larger
    // declared length is refused there, before any body is read.
    parser_->body_limit(boost::none);
    body_complete_ = true;
    expect_continue_ = false;
    beast::get_lowest_layer(*stream_).expires_after(timeout);
    http::async_read_header(*stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->on_head(ec);
    });
  }

  void on_head(error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        return;
      }
      return refuse(false, 400, kBadRequest);
    }
    const auto& head = parser_->get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.path = req.target.substr(0, req.target.find('?'));
    if (auto q = req.target.find('?'); q != std::string::npos) req.query = parse_query(std::string_view(req.target).substr(q + 1));
    std::vector<std::string_view> forwarded;
    for (const auto& field : head) {
      req.headers.emplace_back(base::text::ascii_lower(field.name_string()), std::string(field.value()));
      if (req.headers.back().first == "x-forwarded-for") forwarded.push_back(field.value());
    }
    if (peer_.ip) {
      const auto now = server_.current();
      if (!server_.host_allowed(req.header("host"), listed(*peer_.ip, now->trusted_proxies), *now)) {
        return refuse(false, 421, kWrongHost);
      }
      auto client = client_of(*peer_.ip, forwarded, now->trusted_proxies);
      req.client = std::move(client.address);
      req.client_key = std::move(client.key);
    }
    bool known = false;
    const Route* route = server_.router->match(req.method, req.path, req.params, known);
    if (!route) return refuse(false, known ? 405 : 404, known ? kBadMethod : kNoRoute);
    const bool text = route->text_refusals;
    auto length = parser_->content_length();
    const bool chunked = parser_->chunked();
    body_complete_ = !chunked && (!length || *length == 0);
    if ((length && *length > route->body_limit) || (chunked && route->body_limit == 0)) {
      return refuse(text, 413, kTooLarge);
    }
    if (!body_complete_) {
      auto type = base::text::ascii_lower(req.header("content-type").value_or(""));
      if (!type.starts_with("application/json")) return refuse(text, 415, kNotJson);
      if (!req.client_key.empty()) {
        if (!server_.take_upload(req.client_key)) {
          server_.uploads.note();
          return refuse(text, 503, kBusy, true);
        }
        upload_key_ = req.client_key;
      }
    }
    limit_ = route->body_limit;
    auto expect = req.header("expect");
    expect_continue_ = !body_complete_ && expect && base::text::ascii_lower(*expect) == "100-continue";
    fd_ = native_fd(*stream_);
    beast::get_lowest_layer(*stream_).expires_never();
    dispatch(*route, std::move(req));
  }

  void dispatch(const Route& route, HttpRequest req);

  // Ends a request the server turns down before its handler: said at once,
  // then the connection closes (its body, unread, must never be taken for
  // the next request).
  void refuse(bool text, int status, std::string_view message, bool retry = false) {
    HttpResponse r = refusal(text, status, message);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, r.content_type);
    if (retry) res->set(http::field::retry_after, kRetrySeconds);
    res->keep_alive(false);
    res->body() = std::move(r.body);
    res->prepare_payload();
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(10));
    http::async_write(*stream_, *res, [self = this->shared_from_this(), res](error_code ec, size_t) {
      if (!ec) self->linger();
    });
  }

  // Says no more and reads what the client still sends until it closes (or
  // kLinger passes), then closes.
  void linger() {
    if (!stream_) return;
    error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
    beast::get_lowest_layer(*stream_).expires_after(kLinger);
    drain();
  }
  void drain() {
    if (!stream_) return;
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_->async_read_some(asio::buffer(*scratch_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (!stream_) return;
    error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(*stream_).close();
  }

  // Reads body bytes until the body is whole, each read within the idle
  // limit and all of them before the deadline. On the strand.
  void read_more(std::chrono::steady_clock::time_point deadline, std::function<void(error_code)> done) {
    beast::get_lowest_layer(*stream_).expires_at(
        std::min(std::chrono::steady_clock::now() + server_.options.idle_timeout, deadline));
    http::async_read_some(*stream_, buffer_, *parser_,
                          [self = this->shared_from_this(), deadline, done = std::move(done)](error_code ec, size_t) mutable {
                            if (ec) return done(ec);
                            if (self->parser_->is_done()) {
                              beast::get_lowest_layer(*self->stream_).expires_never();
                              return done({});
                            }
                            // A chunked body takes more of the budget as it grows.
                            if (self->parser_->get().body().size() > self->reserved_) {
                              if (!self->server_.take_budget(kChunkedStep)) return done(asio::error::no_buffer_space);
                              self->reserved_ += kChunkedStep;
                            }
                            self->read_more(deadline, std::move(done));
                          });
  }

  // What the request held: its part of the budget and its upload.
  void give_back() {
    if (reserved_) server_.give_budget(std::exchange(reserved_, 0));
    give_upload();
  }
  void give_upload() {
    if (!upload_key_.empty()) server_.give_upload(std::exchange(upload_key_, std::string()));
  }

  Impl& server_;
  // The context the connection began with, kept until its end: a reload
  // builds a new one for the connections that come after it.
  std::shared_ptr<ssl::context> tls_;
  std::optional<Stream> stream_;
  asio::any_io_executor executor_;
  Peer peer_;
  uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
  size_t limit_ = 0;
  bool body_complete_ = true;
  bool expect_continue_ = false;
  size_t reserved_ = 0;
  std::string upload_key_;
  int fd_ = -1;
};

template <class Stream>
class StreamExchange final : public Exchange {
 public:
  StreamExchange(Impl& server, std::shared_ptr<Connection<Stream>> conn, HttpRequest req, bool text)
      : server_(server),
        conn_(std::move(conn)),
        req_(std::move(req)),
        text_(text),
        upgrade_(conn_->websocket_requested()) {}

  ~StreamExchange() override {
    if (watch_) server_.watcher->unwatch(watch_);
    if (state_ == State::Fresh) reply(refusal(text_, 500, kFailed));
    if (state_ == State::Streaming) end_stream();
    // A whole reply went on by itself; after it the connection is no longer the exchange's.
    if (!replied_) conn_->finish();
  }

  const HttpRequest& request() const override { return req_; }
  // Made when first asked for: most handlers never ask, and a watch costs
  // four system calls and a lock that every request would share. Only a
  // connection that is still the exchange's is watched.
  const base::CancellationToken& client_gone() const override {
    std::lock_guard lock(gone_m_);
    if (!gone_) {
      gone_.emplace(server_.stopping.child());
      if (lost_) {
        gone_->cancel();
      } else if (state_ != State::Done) {
        watch_ = server_.watcher->watch(conn_->fd(), *gone_);
      }
    }
    return *gone_;
  }

  bool read_body() override {
    if (body_ != Body::Unread || state_ != State::Fresh) return body_ == Body::Read;
    auto r = conn_->read_body(req_.body, text_);
    body_ = r.read ? Body::Read : Body::Failed;
    if (r.read) return true;
    if (r.refusal) {
      reply(std::move(*r.refusal));
    } else {
      state_ = State::Done;
      lose();
    }
    return false;
  }

  void reply(HttpResponse response) override {
    if (state_ != State::Fresh) return;
    state_ = State::Done;
    conn_->reply(std::move(response), conn_->may_keep_alive());
    replied_ = true;
  }
  bool start_stream(int status, std::string content_type,
                    std::vector<std::pair<std::string, std::string>> headers) override {
    if (state_ != State::Fresh) return false;
    state_ = State::Streaming;
    if (conn_->write_stream_head(status, std::move(content_type), std::move(headers))) lose();
    return !gone();
  }
  bool write_chunk(std::string_view data) override {
    if (state_ != State::Streaming || gone()) return false;
    if (data.empty()) return true;
    if (conn_->write_raw_chunk(data, false)) lose();
    return !gone();
  }
  void end_stream() override {
    if (state_ != State::Streaming) return;
    state_ = State::Done;
    if (!gone()) conn_->write_raw_chunk({}, true);
  }
  std::unique_ptr<WebsocketPeer> accept_websocket(std::vector<std::pair<std::string, std::string>> headers,
                                                  size_t message_limit) override {
    if (state_ != State::Fresh) return nullptr;
    {
      std::lock_guard lock(gone_m_);
      state_ = State::Done;
      if (watch_) server_.watcher->unwatch(std::exchange(watch_, 0));
    }
    return conn_->upgrade(std::move(headers), message_limit);
  }
  bool is_websocket_upgrade() const override { return upgrade_; }

 private:
  enum class State { Fresh, Streaming, Done };
  enum class Body { Unread, Read, Failed };

  // The client left or a write failed; or, before, the server stops.
  bool gone() const {
    std::lock_guard lock(gone_m_);
    return lost_ || (gone_ ? gone_->is_cancelled() : server_.stopping.is_cancelled());
  }
  void lose() {
    std::optional<base::CancellationToken> token;
    {
      std::lock_guard lock(gone_m_);
      lost_ = true;
      token = gone_;
    }
    // Outside the lock: what the cancellation runs may ask client_gone().
    if (token) token->cancel();
  }

  Impl& server_;
  std::shared_ptr<Connection<Stream>> conn_;
  HttpRequest req_;
  bool text_;
  bool upgrade_;
  mutable std::mutex gone_m_;
  mutable std::optional<base::CancellationToken> gone_;
  mutable uint64_t watch_ = 0;
  bool lost_ = false;
  State state_ = State::Fresh;
  Body body_ = Body::Unread;
  bool replied_ = false;
};

template <class Stream>
void Connection<Stream>::dispatch(const Route& route, HttpRequest req) {
  const auto kind = static_cast<size_t>(route.kind);
  const bool text = route.text_refusals;
  {
    std::unique_lock lock(server_.m);
    if (server_.stopped) {
      lock.unlock();
      return close();
    }
    if (server_.running[kind] >= server_.options.handlers[kind]) {
      lock.unlock();
      server_.busy.note();
      give_upload();
      return refuse(text, 503, kBusy, true);
    }
    ++server_.running[kind];
    ++server_.handlers;
  }
  // The handler keeps the server's state alive: it may outlive a stop's grace.
  std::shared_ptr<Impl> server = server_.self.lock();
  // A job whose thread could not be made stays in the pool's queue, and a
  // thread of the pool may take it even before the failure is known here:
  // whichever claims it first, the job or the refusal, answers the request.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  // The route lives in the router, which the server holds.
  auto job = [server, route = &route, text, kind, claimed, self = this->shared_from_this(),
              req = std::move(req)]() mutable {
    if (claimed->exchange(true)) return;
    {
      StreamExchange<Stream> exchange(*server, self, std::move(req), text);
      try {
        route->handler(exchange);
      } catch (const std::exception& e) {
        LOG_ERROR(kLog, "account: a handler failed: {}", e.what());
      }
    }
    self.reset();
    server->handler_ended(kind);
  };
  if (route.quick) return server_.quick->post(std::move(job));
  try {
    base::spawn_blocking(std::move(job));
  } catch (const std::system_error&) {
    if (claimed->exchange(true)) return;
    server_.no_thread.note();
    server_.handler_ended(kind);
    give_upload();
    refuse(text, 503, kFailed, true);
  }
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
      if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // The waiting connection stays queued: accepting again at once would spin.
        {
          std::lock_guard lock(server.m);
          ++server.accept_failures;
        }
        server.no_descriptors.note();
        server.pause.expires_after(kAcceptPause);
        server.pause.async_wait([&server, &acceptor, on_socket](error_code e) {
          if (e || server.stopped) return;
          accept_next(server, acceptor, on_socket);
        });
        return;
      }
      if (fd >= 0) {
        generic::socket socket(asio::make_strand(server.io));
        error_code assign_ec;
        auto local_end = acceptor.local_endpoint(assign_ec);
        if (!assign_ec) socket.assign(generic(local_end.protocol()), fd, assign_ec);
        if (assign_ec) {
          ::close(fd);
        } else {
          // One connection's failure must not end the accepting.
          try {
            on_socket(std::move(socket));
          } catch (const std::bad_alloc&) {
            throw;
          } catch (const std::exception& e) {
            LOG_ERROR(kLog, "account: a connection could not start: {}", e.what());
          }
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
      LOG_WARN(kLog, "account: refused a connection from user {}", cred.uid);
      return;
    }
    if (!admit("")) return too_many.note();
    std::make_shared<Connection<PlainStream>>(*this, PlainStream(std::move(socket)), Peer{})->start();
  });
}

void HttpServer::Impl::accept_tcp() {
  tcp_acceptor->native_non_blocking(true);
  accept_next(*this, *tcp_acceptor, [this](generic::socket socket) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    tcp::endpoint remote;
    std::memcpy(remote.data(), &addr, std::min<size_t>(len, remote.capacity()));
    remote.resize(len);
    Peer peer;
    peer.ip = remote.address();
    const auto now = current();
    // The operator's proxies carry many clients each.
    if (!listed(*peer.ip, now->trusted_proxies)) peer.connection_key = limit_key(*peer.ip);
    if (!admit(peer.connection_key)) return too_many.note();
    if (now->tls) {
      std::make_shared<Connection<TlsStream>>(*this, TlsStream(PlainStream(std::move(socket)), *now->tls),
                                              std::move(peer), now->tls)
          ->start();
    } else {
      std::make_shared<Connection<PlainStream>>(*this, PlainStream(std::move(socket)), std::move(peer))->start();
    }
  });
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), port_(impl_->bound_port) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return port_; }

ServerStats HttpServer::stats() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->m);
  return {impl_->connections, impl_->handlers, impl_->body_bytes, impl_->accept_failures};
}

size_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

namespace {

// Each connection may hold two descriptors (its socket, and the watcher's
// copy while a handler runs); some are left for everything else.
size_t connections_within_descriptors(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  return std::max<size_t>(1, std::min(wanted, soft > 256 ? (soft - 128) / 2 : soft / 4));
}

// ECDHE key exchange with an AEAD cipher; TLS 1.3's suites are all of that kind.
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// A new context from the files: the key is read here, with its owner and
// mode checked, and given to OpenSSL from memory.
base::Result<std::shared_ptr<ssl::context>> tls_context(const TlsFiles& files) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Suites) != 1) return base::err("no TLS suite to offer");
    error_code ec;
    context->use_certificate_chain_file(files.certificate_chain.string(), ec);
    if (ec) return base::err(files.certificate_chain.string() + ": " + ec.message());
    auto key = read_tls_key(files.private_key);
    if (!key) return std::unexpected(key.error());
    struct Wipe {
      std::string& bytes;
      ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{*key};
    context->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
    if (ec) return base::err(files.private_key.string() + ": " + ec.message());
    return context;
  } catch (const std::exception& e) {
    return base::err(std::string("TLS: ") + e.what());
  }
}

std::shared_ptr<Impl> new_impl(ServerOptions options, std::shared_ptr<Router> router) {
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->options = std::move(options);
  impl->options.max_connections = connections_within_descriptors(impl->options.max_connections);
  impl->router = std::move(router);
  impl->current_ = std::make_shared<const Impl::Current>(
      Impl::Current{impl->options.trusted_proxies, impl->options.public_host, nullptr});
  return impl;
}

}  // namespace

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
  auto impl = new_impl(std::move(options), std::move(router));
  impl->unix_path = path;
  try {
    impl->unix_acceptor.emplace(impl->io, local(), fd);
  } catch (const std::exception& e) {
    ::close(fd);
    return base::err(std::string("could not listen: ") + e.what());
  }
  try {
    impl->accept_unix();
    impl->start();
  } catch (const std::exception& e) {
    return base::err(std::string("could not serve: ") + e.what());
  }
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
  auto impl = new_impl(std::move(options), std::move(router));
  try {
    if (impl->options.tls) {
      auto context = tls_context(*impl->options.tls);
      if (!context) return std::unexpected(context.error());
      impl->current_ = std::make_shared<const Impl::Current>(
          Impl::Current{impl->options.trusted_proxies, impl->options.public_host, std::move(*context)});
    }
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return base::err("not an IP address: " + host);
    // A browser names TLS's host in the certificate check; plain http is checked here.
    if (!impl->options.tls) impl->own_hosts = {host_name_of(address), "localhost"};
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
  try {
    impl->accept_tcp();
    impl->start();
  } catch (const std::exception& e) {
    return base::err(std::string("could not serve: ") + e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

base::Result<void> HttpServer::reload(std::vector<AddressRange> trusted_proxies, std::string public_host) {
  if (!impl_) return base::err("the server has stopped");
  auto next = std::make_shared<Impl::Current>(*impl_->current());
  next->trusted_proxies = std::move(trusted_proxies);
  next->public_host = std::move(public_host);
  base::Result<void> loaded;
  if (impl_->options.tls) {
    if (auto context = tls_context(*impl_->options.tls)) {
      next->tls = std::move(*context);
    } else {
      loaded = std::unexpected(context.error());
    }
  }
  impl_->set_current(std::move(next));
  return loaded;
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  Impl& s = *impl;
  {
    std::lock_guard lock(s.m);
    s.stopped = true;
  }
  asio::post(s.io, [&s] {
    error_code ignored;
    if (s.unix_acceptor) s.unix_acceptor->close(ignored);
    if (s.tcp_acceptor) s.tcp_acceptor->close(ignored);
    s.pause.cancel();
  });
  s.stopping.cancel();
  s.abort_connections();
  bool idle = false;
  {
    std::unique_lock lock(s.m);
    idle = s.idle.wait_for(lock, grace, [&] { return s.handlers == 0; });
    if (!idle) LOG_WARN(kLog, "account: {} requests were still running at the stop", s.handlers);
  }
  if (idle) {
    s.io.stop();
    for (auto& t : s.threads) t.join();
  } else {
    // A handler still running may wait on the loop: it runs until the last
    // handler ends (which stops it), and the state lives as long.
    for (auto& t : s.threads) t.detach();
  }
  s.threads.clear();
  if (!s.unix_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(s.unix_path, ignored);
  }
}

}  // namespace nelvo::account
