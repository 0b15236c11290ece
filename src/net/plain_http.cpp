#include "net/plain_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "net/local_route.hpp"
#include "net/loopback_peer.hpp"

namespace nelvo::net::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Stream = asio::generic::stream_protocol;

namespace {

std::atomic<int> curl_only{0};

// All the answer's heads together (interim ones included) may take this much
// of our memory; a longer one fails the request.
constexpr size_t kHeadLimit = 1024 * 1024;
// The most of the body held ahead of the caller: one piece, besides what one
// socket read brought.
constexpr size_t kPiece = 64 * 1024;
// libcurl's connect limit when none is set.
constexpr std::chrono::seconds kDefaultConnectLimit{300};

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// libcurl sends no header whose value is only blanks.
bool blank(std::string_view value) { return value.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The head as libcurl writes it: Host and Accept first, then the merged
// headers, then the body's type and length unless the request set them.
std::string request_head(const std::string& method, const Request& request, const Url& url,
                         const MergedHeaders& headers) {
  auto has = [&](std::string_view name) {
    return std::any_of(headers.list.begin(), headers.list.end(), [&](const Header* h) { return lower(h->name) == name; });
  };
  const Header* host = nullptr;
  for (const Header* h : headers.list)
    if (!host && lower(h->name) == "host" && !blank(h->value)) host = h;
  std::string out = method + " " + url.path + (url.query ? "?" + *url.query : "") + " HTTP/1.1\r\n";
  out += "Host: " + (host ? host->value : url.host_port()) + "\r\n";
  if (!has("accept")) out += "Accept: */*\r\n";
  for (const Header* h : headers.list) {
    if (lower(h->name) == "host") continue;
    if (h->value.empty()) {
      out += h->name + ":\r\n";
    } else if (!blank(h->value)) {
      out += h->name + ": " + h->value + "\r\n";
    }
  }
  if (request.body && !has("content-type")) out += "Content-Type: " + request.content_type + "\r\n";
  if ((request.body || method == "POST") && !has("content-length"))
    out += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
  out += "\r\n";
  return out;
}

struct Address {
  std::string ip;
  uint16_t port = 0;
};

std::optional<Address> address_of(const Stream::endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {0};
  const sockaddr* raw = endpoint.data();
  if (raw->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(raw);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
    return Address{text, ntohs(in->sin_port)};
  }
  if (raw->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(raw);
    if (!::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text)) return std::nullopt;
    return Address{text, ntohs(in->sin6_port)};
  }
  return std::nullopt;
}

// One exchange on one connection, driven by its own loop on whichever thread
// calls in. Every handler touches members only: one that is still pending
// when a wait ends early runs later (or in the destructor) harmlessly.
class PlainResponse final : public Response {
 public:
  PlainResponse(const PlainTarget& target, const base::CancellationToken& token)
      : target_(target), token_(token) {}

  ~PlainResponse() override {
    // First: a cancel on another thread posts to the loop.
    cancel_reg_ = {};
    closing_ = true;
    shut();
    // The aborted operations finish while what they refer to still lives.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  std::expected<void, Error> start(const ClientOptions& options, const Request& request,
                                   const MergedHeaders& headers) {
    started_ = Clock::now();
    // libcurl sends a body with GET as a POST.
    const std::string method = request.body && request.method == "GET" ? "POST" : request.method;
    out_head_ = request_head(method, request, target_.url, headers);
    if (request.body) out_body_ = *request.body;
    if (auto limit = request.timeout ? request.timeout : options.overall_timeout) {
      overall_timer_.expires_at(started_ + *limit);
      overall_timer_.async_wait([this](error_code ec) {
        if (!ec) on_overall_limit();
      });
    }
    if (options.read_idle_timeout) {
      // The curl transport's low-speed check counts whole seconds.
      idle_ = std::chrono::seconds(std::max<long long>(1, (options.read_idle_timeout->count() + 999) / 1000));
    }
    cancel_reg_ = token_.on_cancel([this] { asio::post(io_, [this] { fail(cancelled_error()); }); });

    if (auto connected = connect(options.connect_timeout.value_or(kDefaultConnectLimit),
                                 options.check_loopback_owner && !target_.socket);
        !connected)
      return connected;
    activity();
    if (idle_) arm_idle();
    // The answer is read while the body goes out: a server that refuses the
    // request before reading all of it is still heard.
    write_more();
    read_head();
    wait([this] { return head_done_ || head_error_; });
    if (failure_) return std::unexpected(*failure_);
    if (head_error_) {
      fail(read_error(head_error_));
      return std::unexpected(*failure_);
    }
    return {};
  }

  uint16_t status() const override { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

  std::expected<std::string, Error> read_chunk() override {
    while (!body_done_) {
      if (failure_) return std::unexpected(*failure_);
      if (parser_->is_done()) {
        body_done_ = true;
        break;
      }
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      // Only time spent waiting here counts as idle: the caller may take its time between pieces.
      activity();
      reading_ = true;
      bhttp::async_read_some(socket_, buffer_, *parser_, [this](error_code ec, size_t used) {
        reading_ = false;
        read_ec_ = ec;
        if (used > 0) activity();
      });
      wait([this] { return !reading_; });
      if (failure_) return std::unexpected(*failure_);
      if (read_ec_ && read_ec_ != bhttp::error::need_buffer) {
        fail(read_error(read_ec_));
        return std::unexpected(*failure_);
      }
      size_t got = piece_.size() - parser_->get().body().size;
      body_bytes_ += got;
      if (parser_->is_done()) body_done_ = true;
      if (got > 0) return std::string(piece_.data(), got);
    }
    return std::string();
  }

 private:
  // Runs the loop until `done`, a failure, a limit or a cancel.
  template <class Done>
  void wait(Done done) {
    if (token_.is_cancelled()) fail(cancelled_error());
    while (!failure_ && !done()) {
      if (io_.stopped()) io_.restart();
      try {
        if (io_.run_one() == 0) fail(Error{Error::Kind::Transfer, "nothing left to wait for"});
      } catch (const std::exception& e) {
        // The parser's own limits (a field over 64 KiB, say) end the exchange.
        fail(Error{Error::Kind::Transfer, fmt::format("Weird server reply ({})", e.what())});
      }
    }
  }

  void fail(Error e) {
    if (failure_) return;
    failure_ = std::move(e);
    shut();
  }

  void shut() {
    error_code ignored;
    socket_.close(ignored);
    overall_timer_.cancel();
    connect_timer_.cancel();
    idle_timer_.cancel();
  }

  void activity() { last_activity_ = Clock::now(); }

  std::string connect_failure(std::string_view why) const {
    std::string host = target_.url.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return fmt::format("Failed to connect to {} port {} after {} ms: {}", host, target_.url.effective_port(),
                       ms_since(started_), why);
  }

  std::vector<Stream::endpoint> endpoints() const {
    if (target_.socket) {
      try {
        return {Stream::endpoint(asio::local::stream_protocol::endpoint(target_.socket->string()))};
      } catch (const std::exception&) {
        return {};  // a path too long for a socket address
      }
    }
    const uint16_t port = target_.url.effective_port();
    // As libcurl resolves it: ::1 first.
    if (target_.url.host == "localhost")
      return {Stream::endpoint(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port)),
              Stream::endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port))};
    std::string host = target_.url.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return {};
    return {Stream::endpoint(asio::ip::tcp::endpoint(address, port))};
  }

  // Close-on-exec from the first moment: the program restarts by exec.
  error_code open_socket(const Stream::endpoint& endpoint) {
    error_code ec;
    socket_.close(ec);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) return error_code(errno, boost::system::system_category());
    socket_.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
  }

  std::expected<void, Error> connect(std::chrono::milliseconds limit, bool check_owner) {
    connecting_ = true;
    connect_timer_.expires_at(started_ + limit);
    connect_timer_.async_wait([this](error_code ec) {
      if (!ec && connecting_) fail(Error{Error::Kind::Timeout, connect_failure("Timeout was reached")});
    });
    bool connected = false;
    for (const auto& endpoint : endpoints()) {
      if (open_socket(endpoint)) continue;
      connect_done_ = false;
      socket_.async_connect(endpoint, [this](error_code ec) {
        connect_done_ = true;
        connect_ec_ = ec;
      });
      wait([this] { return connect_done_; });
      if (failure_) return std::unexpected(*failure_);
      if (!connect_ec_) {
        connected = true;
        break;
      }
    }
    connecting_ = false;
    connect_timer_.cancel();
    if (!connected) {
      fail(Error{Error::Kind::Connect, connect_failure("Couldn't connect to server")});
      return std::unexpected(*failure_);
    }
    if (check_owner) {
      error_code e1, e2;
      auto server = address_of(socket_.remote_endpoint(e1));
      auto client = address_of(socket_.local_endpoint(e2));
      std::optional<std::string> refused;
      if (e1 || e2 || !server || !client) {
        refused = "the loopback server's address is unknown";
      } else {
        refused = refuse_untrusted_loopback(server->ip, server->port, client->ip, client->port);
      }
      if (refused) {
        fail(Error{Error::Kind::Connect, *refused});
        return std::unexpected(*failure_);
      }
    }
    return {};
  }

  void write_more() {
    if (failure_ || closing_ || stop_sending_ || write_ec_) return;
    if (written_ >= out_head_.size() + out_body_.size()) return;
    std::array<asio::const_buffer, 2> rest;
    if (written_ < out_head_.size()) {
      rest = {asio::buffer(out_head_) + written_, asio::buffer(out_body_)};
    } else {
      rest = {asio::buffer(out_body_) + (written_ - out_head_.size()), asio::const_buffer()};
    }
    socket_.async_write_some(rest, [this](error_code ec, size_t n) {
      if (failure_ || closing_) return;
      if (ec) {
        write_ec_ = ec;
        return;
      }
      written_ += n;
      activity();
      write_more();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit - head_bytes_));
    parser_->body_limit(boost::none);
    if (out_head_.starts_with("HEAD ")) parser_->skip(true);
    bhttp::async_read_header(socket_, buffer_, *parser_, [this](error_code ec, size_t used) { on_head(ec, used); });
  }

  void on_head(error_code ec, size_t used) {
    if (failure_ || closing_) return;
    if (ec) {
      head_error_ = ec;
      return;
    }
    activity();
    head_bytes_ += used;
    const auto& message = parser_->get();
    const unsigned code = message.result_int();
    // An interim answer (other than a protocol switch) is followed by the real one.
    if (code / 100 == 1 && code != 101) {
      if (head_bytes_ >= kHeadLimit) {
        head_error_ = bhttp::error::header_limit;
        return;
      }
      read_head();
      return;
    }
    status_ = static_cast<uint16_t>(std::min(code, 65535u));
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      headers_.emplace_back(lower(std::string_view(name.data(), name.size())),
                            std::string(trimmed(std::string_view(value.data(), value.size()))));
    }
    content_length_ = parser_->content_length();
    head_done_ = true;
    // As libcurl: the rest of a body the server has refused is not sent.
    if (code >= 300) stop_sending_ = true;
  }

  void on_overall_limit() {
    const auto ms = ms_since(started_);
    std::string text;
    if (connecting_) {
      text = fmt::format("Connection timed out after {} milliseconds", ms);
    } else if (head_done_ && content_length_) {
      text = fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received", ms, body_bytes_,
                         *content_length_);
    } else {
      text = fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms, body_bytes_);
    }
    fail(Error{Error::Kind::Timeout, std::move(text)});
  }

  void arm_idle() {
    idle_timer_.expires_at(last_activity_ + *idle_);
    idle_timer_.async_wait([this](error_code ec) {
      if (ec || failure_ || closing_) return;
      if (Clock::now() - last_activity_ < *idle_) return arm_idle();
      fail(Error{Error::Kind::Timeout,
                 fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds", idle_->count())});
    });
  }

  // libcurl's texts for the same faults.
  Error read_error(error_code ec) const {
    auto transfer = [](std::string text) { return Error{Error::Kind::Transfer, std::move(text)}; };
    if (ec == bhttp::error::end_of_stream) return transfer("Empty reply from server");
    if (ec == bhttp::error::partial_message) {
      if (!head_done_) return transfer("Weird server reply");
      if (content_length_)
        return transfer(fmt::format("transfer closed with {} bytes remaining to read", *content_length_ - body_bytes_));
      return transfer("transfer closed with outstanding read data remaining");
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return transfer("the answer's head is larger than 1 MiB");
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
      return transfer("Illegal or missing hexadecimal sequence in chunked-encoding");
    if (ec == bhttp::error::bad_version) return transfer("Received HTTP/0.9 when not allowed");
    if (ec.category() == error_code(bhttp::error::bad_field).category()) return transfer("Weird server reply");
    if (write_ec_ && !head_done_) return transfer("Send failure: " + write_ec_.message());
    return transfer("Recv failure: " + ec.message());
  }

  PlainTarget target_;
  base::CancellationToken token_;
  // The loop outlives everything that waits on it.
  asio::io_context io_{1};
  Stream::socket socket_{io_};
  asio::steady_timer overall_timer_{io_};
  asio::steady_timer connect_timer_{io_};
  asio::steady_timer idle_timer_{io_};
  base::CancellationToken::Registration cancel_reg_;
  Clock::time_point started_;
  Clock::time_point last_activity_;
  std::optional<std::chrono::seconds> idle_;
  std::optional<Error> failure_;
  bool closing_ = false;

  bool connecting_ = false;
  bool connect_done_ = false;
  error_code connect_ec_;

  std::string out_head_;
  std::string out_body_;
  size_t written_ = 0;
  bool stop_sending_ = false;
  error_code write_ec_;

  boost::beast::flat_buffer buffer_{kHeadLimit + kPiece};
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  size_t head_bytes_ = 0;
  bool head_done_ = false;
  error_code head_error_;
  uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  boost::optional<std::uint64_t> content_length_;

  std::array<char, kPiece> piece_{};
  bool reading_ = false;
  error_code read_ec_;
  uint64_t body_bytes_ = 0;
  bool body_done_ = false;
};

}  // namespace

std::optional<PlainTarget> plain_target(const ClientOptions& options, const Request& request) {
  if (curl_only.load() > 0) return std::nullopt;
  auto url = parse_url(request.url);
  if (!url || url->scheme != "http" || !url->username.empty() || !url->password.empty()) return std::nullopt;
  PlainTarget target{*url, socket_for_url(request.url)};
  // A routed origin never follows redirects; elsewhere libcurl follows them.
  if (target.socket) return target;
  if (options.follow_redirects || !is_loopback_host(url->host)) return std::nullopt;
  return target;
}

std::expected<std::unique_ptr<Response>, Error> send_plain(const ClientOptions& options, const Request& request,
                                                           const PlainTarget& target, const MergedHeaders& headers,
                                                           const base::CancellationToken& token) {
  auto response = std::make_unique<PlainResponse>(target, token);
  if (auto started = response->start(options, request, headers); !started) return std::unexpected(started.error());
  return std::unique_ptr<Response>(std::move(response));
}

CurlOnlyForTests::CurlOnlyForTests() { ++curl_only; }
CurlOnlyForTests::~CurlOnlyForTests() { --curl_only; }

}  // namespace nelvo::net::http::detail
