#pragma once
// A TLS client as a test wants it: OpenSSL on a blocking socket to
// 127.0.0.1, offering only the suites a test names, checking the server's
// certificate for 127.0.0.1 against one authority, and sending requests one
// after another on its one connection. Every read and write has a limit.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace nelvo::testing {

class TlsClient {
 public:
  struct Offer {
    // TLS 1.2 suites in OpenSSL's names ("ECDHE-RSA-AES128-GCM-SHA256");
    // empty: OpenSSL's own list.
    std::string tls12_suites;
    bool tls13 = true;  // false: TLS 1.2 at most
  };
  // The handshake's failure is the error.
  static base::Result<TlsClient> connect(uint16_t port, const std::string& ca_pem, const Offer& offer);
  TlsClient(TlsClient&& o) noexcept;
  TlsClient& operator=(TlsClient&&) = delete;
  ~TlsClient();

  // The suite the handshake settled on.
  std::string suite() const;
  // A GET with Host 127.0.0.1 on this connection, kept open after it; the
  // reply's status.
  base::Result<int> get(const std::string& path);

 private:
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
  };
  TlsClient() = default;
  std::unique_ptr<SSL_CTX, Free> ctx_;
  std::unique_ptr<SSL, Free> ssl_;
  int fd_ = -1;
};

}  // namespace nelvo::testing
