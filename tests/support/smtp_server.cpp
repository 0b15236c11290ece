#include "support/smtp_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"

namespace nelvo::testing {
namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string verb_of(const std::string& line) {
  std::string v = line.substr(0, line.find_first_of(" :"));
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}
}  // namespace

std::string SmtpServer::Mail::subject() const {
  const std::string head = "\r\nSubject: =?UTF-8?B?";
  auto at = data.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return base::crypto::base64_decode(data.substr(at, data.find("?=", at) - at)).value_or("");
}

std::string SmtpServer::Mail::text() const {
  auto at = data.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string encoded = data.substr(at + 4);
  std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
  return base::crypto::base64_decode(encoded).value_or("");
}

struct SmtpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

SmtpServer::SmtpServer(bool offer_tls) : offer_tls_(offer_tls), cert_(make_test_certificate()), impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

SmtpServer::~SmtpServer() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  // A connection of our own wakes the blocking accept.
  error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  thread_.join();
}

void SmtpServer::serve() {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(cert_.cert_pem));
  ctx.use_private_key(asio::buffer(cert_.key_pem), ssl::context::pem);
  while (true) {
    tcp::socket socket(impl_->io);
    error_code ec;
    impl_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
    }
    if (ec) continue;
    std::optional<ssl::stream<tcp::socket&>> tls;
    asio::streambuf in;
    Session session;
    Mail mail;
    auto send = [&](const std::string& text) {
      error_code e;
      if (tls) {
        asio::write(*tls, asio::buffer(text), e);
      } else {
        asio::write(socket, asio::buffer(text), e);
      }
    };
    auto line = [&]() -> std::optional<std::string> {
      error_code e;
      size_t n = tls ? asio::read_until(*tls, in, "\r\n", e) : asio::read_until(socket, in, "\r\n", e);
      if (e) return std::nullopt;
      std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n) - 2);
      in.consume(n);
      return text;
    };
    send("220 127.0.0.1 ESMTP test\r\n");
    while (auto command = line()) {
      const std::string verb = verb_of(*command);
      session.commands.push_back(verb);
      if (verb == "EHLO" || verb == "HELO") {
        send(offer_tls_ && !tls ? "250-127.0.0.1\r\n250 STARTTLS\r\n" : "250-127.0.0.1\r\n250 AUTH PLAIN\r\n");
      } else if (verb == "STARTTLS" && offer_tls_ && !tls) {
        send("220 ready\r\n");
        tls.emplace(socket, ctx);
        error_code e;
        tls->handshake(ssl::stream_base::server, e);
        if (e) break;
        session.tls = true;
      } else if (verb == "AUTH") {
        std::string response = command->size() > 11 ? command->substr(11) : "";
        if (response.empty()) {
          send("334 \r\n");
          response = line().value_or("");
        }
        mail.auth = base::crypto::base64_decode(response).value_or("");
        send("235 accepted\r\n");
      } else if (verb == "MAIL") {
        mail.from = command->substr(command->find(':') + 1);
        send("250 ok\r\n");
      } else if (verb == "RCPT") {
        mail.rcpt = command->substr(command->find(':') + 1);
        send("250 ok\r\n");
      } else if (verb == "DATA") {
        send("354 go on\r\n");
        while (auto data = line()) {
          if (*data == ".") break;
          mail.data += (data->starts_with("..") ? data->substr(1) : *data) + "\r\n";
        }
        mail.tls = session.tls;
        send("250 queued\r\n");
        std::lock_guard lock(m_);
        mails_.push_back(mail);
        cv_.notify_all();
      } else if (verb == "QUIT") {
        send("221 bye\r\n");
        break;
      } else {
        send("502 not here\r\n");
      }
    }
    std::lock_guard lock(m_);
    sessions_.push_back(std::move(session));
    cv_.notify_all();
  }
}

std::vector<SmtpServer::Mail> SmtpServer::wait_mails(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return mails_.size() >= count; });
  return mails_;
}

std::vector<SmtpServer::Session> SmtpServer::wait_sessions(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return sessions_.size() >= count; });
  return sessions_;
}

}  // namespace nelvo::testing
