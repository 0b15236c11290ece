#pragma once
// A mail server on 127.0.0.1 for tests of the mail the account service sends:
// SMTP that offers STARTTLS with a test-made certificate, or, with
// `offer_tls` false, plain SMTP only (a client that insists on TLS must then
// give up). Any AUTH PLAIN is accepted and kept; each delivered mail is kept.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_server.hpp"

namespace nelvo::testing {

class SmtpServer {
 public:
  struct Mail {
    std::string auth;  // the decoded AUTH PLAIN response: "\0user\0password"
    std::string from;  // MAIL FROM argument
    std::string rcpt;  // RCPT TO argument
    std::string data;  // the message, dot-unstuffed, CRLF line ends
    bool tls = false;
    // The decoded subject and text of a UTF-8, base64 message.
    std::string subject() const;
    std::string text() const;
  };
  struct Session {
    bool tls = false;
    std::vector<std::string> commands;  // verbs in order ("EHLO", "STARTTLS", "MAIL", ...)
  };

  explicit SmtpServer(bool offer_tls = true);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_pem() const { return cert_.ca_pem; }
  // Waits until `count` mails arrived; the mails so far either way.
  std::vector<Mail> wait_mails(size_t count, std::chrono::milliseconds timeout);
  // Waits until `count` sessions ended; the sessions so far either way.
  std::vector<Session> wait_sessions(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  void serve();
  bool offer_tls_;
  TestCertificate cert_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Mail> mails_;
  std::vector<Session> sessions_;
  bool stopping_ = false;
};

}  // namespace nelvo::testing
