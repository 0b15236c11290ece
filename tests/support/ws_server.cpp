#include "support/ws_server.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <list>
#include <stdexcept>

namespace nelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> WsConnectionLog::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

// ---- certificates ----

namespace {

std::string pem_of(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestCertificate make_test_certificate(bool rsa) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Orlendo test CA", nullptr, nullptr, 1);
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, 2);
  TestCertificate out{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---- server ----

struct WsServer::Impl {
  Handler handler;
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<WsConnectionLog> logs;
  std::list<std::thread> threads;
  std::vector<int> fds;  // shut at the end so blocked reads return
  bool released = false;
  bool stopping = false;
};

namespace {

template <class Stream>
class Session final : public WsSession {
 public:
  Session(WsServer& server, WsServer::Impl& impl, Stream stream)
      : WsSession(server), impl_(impl), ws_(std::move(stream)) {}

  bool read_request() {
    beast::error_code ec;
    http::read(ws_.next_layer(), buffer_, req_, ec);
    if (ec) return false;
    log_.target = std::string(req_.target());
    for (const auto& f : req_) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      log_.headers.emplace_back(name, std::string(f.value()));
    }
    // Listed only now, so a test that sees a connection also sees its request.
    std::lock_guard lock(impl_.m);
    index_ = impl_.logs.size();
    impl_.logs.push_back(log_);
    impl_.cv.notify_all();
    return true;
  }

  void refuse(int status, const std::string& body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), req_.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = body;
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
  }

  bool accept() override {
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) record({WsFrame::Kind::Ping, std::string(payload), -1});
      if (kind == ws::frame_type::pong) record({WsFrame::Kind::Pong, std::string(payload), -1});
      if (kind == ws::frame_type::close) {
        const auto& r = ws_.reason();
        record({WsFrame::Kind::Close, std::string(r.reason.data(), r.reason.size()),
                r.code == ws::close_code::none ? -1 : static_cast<int>(r.code)});
      }
    });
    beast::error_code ec;
    ws_.accept(req_, ec);
    return !ec;
  }

  std::optional<WsFrame> read() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    WsFrame f{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary, beast::buffers_to_string(b.data()), -1};
    record(f);
    return f;
  }

  bool send_text(const std::string& data) override { return write(true, data); }
  bool send_binary(const std::string& data) override { return write(false, data); }
  bool send_ping(const std::string& data) override {
    beast::error_code ec;
    ws_.ping(ws::ping_data(data.data(), data.size()), ec);
    return !ec;
  }

 private:
  bool write(bool text, const std::string& data) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  WsServer::Impl& impl_;
  ws::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

}  // namespace

void WsSession::record(WsFrame frame) {
  log_.frames.push_back(frame);
  auto& impl = *server_.impl_;
  std::lock_guard lock(impl.m);
  impl.logs[index_].frames.push_back(std::move(frame));
  impl.cv.notify_all();
}

void WsSession::mark_ended() {
  auto& impl = *server_.impl_;
  std::lock_guard lock(impl.m);
  impl.logs[index_].ended = true;
  impl.cv.notify_all();
}

void WsSession::hang() {
  auto& impl = *server_.impl_;
  std::unique_lock lock(impl.m);
  impl.cv.wait(lock, [&] { return impl.released; });
}

WsServer::WsServer(Handler handler, std::optional<TestCertificate> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl_->io);
      beast::error_code ec;
      impl_->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl_->m);
      if (ec || impl_->stopping) return;
      impl_->fds.push_back(socket->native_handle());
      impl_->threads.emplace_back([this, socket] {
        auto run = [&](auto& session) {
          if (!session.read_request()) return;
          impl_->handler(session);
          session.mark_ended();
        };
        if (impl_->tls) {
          beast::ssl_stream<tcp::socket> stream(std::move(*socket), *impl_->tls);
          beast::error_code hec;
          stream.handshake(ssl::stream_base::server, hec);
          if (hec) return;
          Session<beast::ssl_stream<tcp::socket>> session(*this, *impl_, std::move(stream));
          run(session);
        } else {
          Session<tcp::socket> session(*this, *impl_, std::move(*socket));
          run(session);
        }
      });
    }
  });
}

WsServer::~WsServer() {
  release();
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  impl_->acceptor.close(ec);
  // A blocking accept is not woken by close on every platform: connect once.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->m);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->threads) t.join();
}

std::string WsServer::base_url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<WsConnectionLog> WsServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->logs;
}

bool WsServer::wait_for(const std::function<bool(const std::vector<WsConnectionLog>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->logs); });
}

void WsServer::release() {
  std::lock_guard lock(impl_->m);
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace nelvo::testing
