#include "net/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "net/local_route.hpp"
#include "net/loopback_peer.hpp"
#include "net/plain_http.hpp"

namespace nelvo::net::http {

namespace detail {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view loggable_url(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

Error cancelled_error() { return Error{Error::Kind::Cancelled, "request cancelled"}; }

std::expected<MergedHeaders, Error> merge_headers(const ClientOptions& options, const Request& request) {
  MergedHeaders merged;
  std::vector<std::string> seen;
  auto add = [&](const Header& h) {
    auto name = lower(h.name);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.push_back(name);
    merged.list.push_back(&h);
  };
  for (const auto& h : request.headers) add(h);
  for (const auto& h : options.default_headers) add(h);
  for (const Header* h : merged.list) {
    if (!is_valid_header_name(h->name)) return std::unexpected(Error{Error::Kind::InvalidRequest, "invalid header name"});
    if (!is_valid_header_value(h->value))
      return std::unexpected(Error{Error::Kind::InvalidRequest, "invalid value for header " + lower(h->name)});
    if (!merged.names.empty()) merged.names += ", ";
    merged.names += lower(h->name);
  }
  // The body's own type goes out as a header line too.
  if (request.body && std::find(seen.begin(), seen.end(), "content-type") == seen.end() &&
      !is_valid_header_value(request.content_type))
    return std::unexpected(Error{Error::Kind::InvalidRequest, "invalid value for header content-type"});
  return merged;
}

}  // namespace detail

namespace {

using detail::cancelled_error;
using detail::loggable_url;
using detail::lower;

constexpr const char* kLog = "nelvo_lib::net::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error make_error(CURLcode code, const char* detail) {
  Error e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = Error::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = Error::Kind::Connect; break;
    case CURLE_ABORTED_BY_CALLBACK: e.kind = Error::Kind::Cancelled; break;
    default: e.kind = Error::Kind::Transfer; break;
  }
  e.message = curl_easy_strerror(code);
  if (detail && *detail) e.message = detail;
  return e;
}

class CurlResponse final : public Response {
 public:
  CurlResponse(const base::CancellationToken& token, bool follow) : follow_(follow), token_(token) {}
  ~CurlResponse() override {
    cancel_reg_ = {};
    {
      // A cancel running on another thread may still hold the callback.
      std::lock_guard lock(wake_->m);
      wake_->multi = nullptr;
    }
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_list_) curl_slist_free_all(headers_list_);
  }

  std::expected<void, Error> start(const ClientOptions& options, const Request& request,
                                   const detail::MergedHeaders& merged) {
    global_init();
    body_ = request.body;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return std::unexpected(Error{Error::Kind::InvalidRequest, "could not create HTTP handle"});

    bool own_content_type = false;
    for (const Header* h : merged.list) {
      std::string line = h->name + (h->value.empty() ? ";" : ": " + h->value);
      headers_list_ = curl_slist_append(headers_list_, line.c_str());
      own_content_type = own_content_type || lower(h->name) == "content-type";
    }
    if (body_ && !own_content_type) {
      headers_list_ = curl_slist_append(headers_list_, ("Content-Type: " + request.content_type).c_str());
    } else if (!body_ && request.method == "POST") {
      // libcurl would add a form content type to an empty POST; a bodiless request carries none.
      headers_list_ = curl_slist_append(headers_list_, "Content-Type:");
    }
    // No "Expect: 100-continue" round trip for large bodies.
    headers_list_ = curl_slist_append(headers_list_, "Expect:");

    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlResponse::open_socket);
    if (options.check_loopback_owner) {
      curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlResponse::before_sending);
      curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    }
    // The program's own service: its origin travels over its private socket,
    // and a redirect never leaves that origin.
    bool routed = false;
    if (auto socket = socket_for_url(request.url)) {
      unix_socket_ = socket->string();
      curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, unix_socket_.c_str());
      routed = true;
      // Its 3xx answers are answers too.
      follow_ = false;
    }
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, options.follow_redirects && !routed ? 1L : 0L);
    if (options.follow_redirects && !routed) {
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
      // A secure request is never continued in the clear.
      if (lower(request.url).starts_with("https:")) curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_list_);
    if (options.connect_timeout)
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (auto limit = request.timeout ? request.timeout : options.overall_timeout)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (options.read_idle_timeout) {
      // libcurl's low-speed check: below one byte a second for the whole period.
      auto seconds = std::max<long>(1, static_cast<long>((options.read_idle_timeout->count() + 999) / 1000));
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // An answer to HEAD has no body, whatever its Content-Length says.
      if (request.method == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    }
    if (body_) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    } else if (request.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_multi_add_handle(multi_, easy_);
    wake_->multi = multi_;
    cancel_reg_ = token_.on_cancel([w = wake_] {
      std::lock_guard lock(w->m);
      if (w->multi) curl_multi_wakeup(w->multi);
    });

    auto driven = drive([this] { return head_done_; });
    if (refused_) return std::unexpected(Error{Error::Kind::Connect, *refused_});
    if (!driven) return driven;
    if (!head_done_) {
      if (result_ != CURLE_OK) return std::unexpected(make_error(result_, errbuf_));
      return std::unexpected(Error{Error::Kind::Transfer, "the server sent no answer head"});
    }
    return {};
  }

  uint16_t status() const override { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

  std::expected<std::string, Error> read_chunk() override {
    if (chunks_.empty() && !done_) {
      if (auto r = drive([this] { return !chunks_.empty(); }); !r) return std::unexpected(r.error());
    }
    if (!chunks_.empty()) {
      std::string c = std::move(chunks_.front());
      chunks_.pop_front();
      return c;
    }
    if (result_ != CURLE_OK) return std::unexpected(make_error(result_, errbuf_));
    return std::string();
  }

 private:
  template <class Ready>
  std::expected<void, Error> drive(Ready ready) {
    while (!ready() && !done_) {
      if (token_.is_cancelled()) return std::unexpected(cancelled_error());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Transfer, curl_multi_strerror(mc)});
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) break;
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Transfer, curl_multi_strerror(mc)});
    }
    if (token_.is_cancelled()) return std::unexpected(cancelled_error());
    if (done_ && result_ == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(cancelled_error());
    return {};
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer head (after a 1xx or a followed redirect) replaces the last.
      self->headers_.clear();
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = self->follow_ && code >= 300 && code < 400 && self->has_location();
      if (code >= 200 && !redirect) {
        self->status_ = static_cast<uint16_t>(std::clamp<long>(code, 0, 65535));
        self->head_done_ = true;
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self->headers_.emplace_back(lower(line.substr(0, colon)), std::string(value));
    return size * n;
  }

  bool has_location() const {
    return std::any_of(headers_.begin(), headers_.end(), [](auto& h) { return h.first == "location"; });
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    if (size * n != 0) self->chunks_.emplace_back(data, size * n);
    return size * n;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlResponse*>(self_ptr)->token_.is_cancelled() ? 1 : 0;
  }

  // Each new or reused connection, before the request goes out on it.
  static int before_sending(void* self_ptr, char* server_ip, char* client_ip, int server_port, int client_port) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    // Our own service's socket (a local route) has no address and is checked by its server.
    if (!server_ip || !*server_ip || !self->unix_socket_.empty()) return CURL_PREREQFUNC_OK;
    self->refused_ = refuse_untrusted_loopback(server_ip, static_cast<uint16_t>(server_port), client_ip ? client_ip : "",
                                               static_cast<uint16_t>(client_port));
    return self->refused_ ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
  }

  // Close-on-exec from the first moment: the program restarts by exec.
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  bool follow_ = false;
  base::CancellationToken token_;
  struct Wake {
    std::mutex m;
    CURLM* multi = nullptr;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  base::CancellationToken::Registration cancel_reg_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_list_ = nullptr;
  std::optional<std::string> body_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string unix_socket_;
  std::optional<std::string> refused_;  // the loopback owner check's text
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::deque<std::string> chunks_;
};

}  // namespace

std::string error_text(const Error& error) { return error.message; }

std::string debug_text(const Error& error) {
  const char* kind = "Transfer";
  switch (error.kind) {
    case Error::Kind::InvalidRequest: kind = "InvalidRequest"; break;
    case Error::Kind::Connect: kind = "Connect"; break;
    case Error::Kind::Timeout: kind = "Timeout"; break;
    case Error::Kind::Transfer: kind = "Transfer"; break;
    case Error::Kind::Cancelled: kind = "Cancelled"; break;
  }
  return fmt::format("http::Error {{ kind: {}, message: {:?} }}", kind, error.message);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::expected<std::shared_ptr<const Client>, Error> Client::create(ClientOptions options) {
  for (const auto& h : options.default_headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
      return std::unexpected(Error{Error::Kind::InvalidRequest, "invalid default header " + lower(h.name)});
  }
  return std::make_shared<const Client>(std::move(options));
}

std::expected<std::unique_ptr<Response>, Error> Client::send(const Request& request,
                                                             const base::CancellationToken& token) const {
  if (token.is_cancelled()) return std::unexpected(cancelled_error());
  auto sent = [&]() -> std::expected<std::unique_ptr<Response>, Error> {
    auto headers = detail::merge_headers(options_, request);
    if (!headers) return std::unexpected(headers.error());
    LOG_DEBUG(kLog, "http: {} {} (headers: {})", request.method, loggable_url(request.url), headers->names);
    if (auto target = detail::plain_target(options_, request))
      return detail::send_plain(options_, request, *target, *headers, token);
    auto response = std::make_unique<CurlResponse>(token, options_.follow_redirects);
    if (auto r = response->start(options_, request, *headers); !r) return std::unexpected(r.error());
    return std::unique_ptr<Response>(std::move(response));
  }();
  if (!sent) LOG_DEBUG(kLog, "http: {} {} failed: {}", request.method, loggable_url(request.url), sent.error().message);
  return sent;
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers())
    if (name == lower_name) return value;
  return std::nullopt;
}

std::expected<std::string, Error> Response::read_all(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    out.append(*chunk, 0, std::min(chunk->size(), limit - out.size()));
  }
  return out;
}

}  // namespace nelvo::net::http
