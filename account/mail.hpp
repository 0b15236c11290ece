#pragma once
// What the service mails: reset codes, the codes that complete a
// registration, and the notice to an address that already has an account.
// They go to the operator's mail server when [smtp] is set (libcurl;
// smtps://, or smtp:// that must take STARTTLS), otherwise codes go to a
// private file in the service's data folder for the operator (or the user of
// a personal service) to read, which holds only codes still usable. A code is
// never logged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/settings.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

// One line a live code, mode 0600.
inline constexpr const char* kResetCodesFile = "reset-codes.txt";

enum class MailKind {
  Reset,    // a code to set a new password
  Confirm,  // a code that completes a registration
  Taken,    // someone registered an address that has an account: no code
};

class ResetMail {
 public:
  // Whether a code (as written) can still be used; the file keeps only those.
  using IsLive = std::function<bool(const std::string& code)>;
  ResetMail(std::filesystem::path data_dir, std::optional<SmtpSettings> smtp, IsLive live)
      : data_dir_(std::move(data_dir)), smtp_(std::move(smtp)), live_(std::move(live)) {}
  ~ResetMail() { stop(); }
  ResetMail(const ResetMail&) = delete;
  ResetMail& operator=(const ResetMail&) = delete;

  // The file is written before this returns; mail goes out in the background
  // so the caller does not wait on the mail server. Without [smtp] a notice
  // (no code) goes nowhere.
  base::Result<void> send(MailKind kind, const std::string& email, const std::string& code, int64_t expires_at);
  // A reload's mail server, for the mail sent next.
  void set_smtp(std::optional<SmtpSettings> smtp);
  // Rewrites the file with only its live codes.
  base::Result<void> prune_file();
  // Cancels mail still going out and waits for it (bounded).
  void stop();

 private:
  base::Result<void> rewrite_file(std::optional<std::string> new_line);
  std::filesystem::path data_dir_;
  std::optional<SmtpSettings> smtp_;
  IsLive live_;
  std::mutex m_;
  bool stopped_ = false;
  base::CancellationToken stopping_;
  std::vector<base::Task<void>> sending_;
};

// The mail as sent: headers and a base64 UTF-8 text body, CRLF line ends.
std::string mail_message(MailKind kind, const std::string& from, const std::string& to, const std::string& code,
                         int64_t now, int64_t expires_at);

}  // namespace nelvo::account
