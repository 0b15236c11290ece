#pragma once
// Where password-reset codes go: the operator's mail server when [smtp] is
// set (libcurl; smtps://, or smtp:// that must take STARTTLS), otherwise a
// private file in the service's data folder for the operator (or the user of
// a personal service) to read. A code is never logged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/settings.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

// Appended one line a code, mode 0600.
inline constexpr const char* kResetCodesFile = "reset-codes.txt";

class ResetMail {
 public:
  ResetMail(std::filesystem::path data_dir, std::optional<SmtpSettings> smtp)
      : data_dir_(std::move(data_dir)), smtp_(std::move(smtp)) {}
  ~ResetMail() { stop(); }
  ResetMail(const ResetMail&) = delete;
  ResetMail& operator=(const ResetMail&) = delete;

  // The file is written before this returns; mail goes out in the background
  // so the request does not wait on the mail server.
  base::Result<void> send(const std::string& email, const std::string& code, int64_t expires_at);
  // Cancels mail still going out and waits for it (bounded).
  void stop();

 private:
  base::Result<void> append_to_file(const std::string& email, const std::string& code, int64_t expires_at);
  std::filesystem::path data_dir_;
  std::optional<SmtpSettings> smtp_;
  std::mutex m_;
  bool stopped_ = false;
  base::CancellationToken stopping_;
  std::vector<base::Task<void>> sending_;
};

// The mail as sent: headers and a base64 UTF-8 text body, CRLF line ends.
std::string reset_mail_message(const std::string& from, const std::string& to, const std::string& code,
                               int64_t now, int64_t expires_at);

}  // namespace nelvo::account
