#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace nelvo::testing {
namespace {

std::string openssl_error() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "no OpenSSL error" : out;
}

}  // namespace

TlsClient::TlsClient(TlsClient&& o) noexcept
    : ctx_(std::move(o.ctx_)), ssl_(std::move(o.ssl_)), fd_(std::exchange(o.fd_, -1)) {}

TlsClient::~TlsClient() {
  ssl_.reset();
  ctx_.reset();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<TlsClient> TlsClient::connect(uint16_t port, const std::string& ca_pem, const Offer& offer) {
  ERR_clear_error();
  TlsClient c;
  c.ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.ctx_) return base::err("SSL_CTX_new: " + openssl_error());
  SSL_CTX* ctx = c.ctx_.get();
  // Level 1 still offers the old suites a test means to be refused.
  SSL_CTX_set_security_level(ctx, 1);
  if (!offer.tls13) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!offer.tls12_suites.empty() && SSL_CTX_set_cipher_list(ctx, offer.tls12_suites.c_str()) != 1) {
    return base::err("this OpenSSL has no suite " + offer.tls12_suites);
  }
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return base::err("the authority's PEM does not read");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return base::err(std::string("socket: ") + std::strerror(errno));
  timeval limit{20, 0};
  ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(c.fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::err(std::string("connect: ") + std::strerror(errno));
  }
  c.ssl_.reset(SSL_new(ctx));
  if (!c.ssl_) return base::err("SSL_new: " + openssl_error());
  SSL_set_fd(c.ssl_.get(), c.fd_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl_.get()), "127.0.0.1");
  if (SSL_connect(c.ssl_.get()) != 1) {
    long verified = SSL_get_verify_result(c.ssl_.get());
    std::string why = openssl_error();
    if (verified != X509_V_OK) why += " (certificate: " + std::string(X509_verify_cert_error_string(verified)) + ")";
    return base::err("handshake: " + why);
  }
  return c;
}

std::string TlsClient::suite() const { return SSL_get_cipher_name(ssl_.get()); }

base::Result<int> TlsClient::get(const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    return base::err("write: " + openssl_error());
  }
  std::string got;
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = got.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t length = 0;
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      if (got.size() >= end + 4 + length) return std::stoi(got.substr(9, 3));
    }
    char buffer[4096];
    int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
    if (n <= 0) return base::err("read: the connection ended (" + openssl_error() + ")");
    got.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace nelvo::testing
