#include "account/mail.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "account/store.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::mail";

std::tm utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string iso_utc(int64_t seconds) {
  std::tm tm = utc(seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// RFC 5322, independent of the locale.
std::string mail_date(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc(seconds);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "Orlendo <noreply@example.com>" → "noreply@example.com".
std::string envelope_address(const std::string& from) {
  auto open = from.rfind('<');
  auto close = from.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) return from.substr(open + 1, close - open - 1);
  return from;
}

struct Upload {
  std::string_view data;
  size_t at = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, u->data.size() - u->at);
  std::memcpy(buffer, u->data.data() + u->at, n);
  u->at += n;
  return n;
}

// Close-on-exec from the first moment, as net/http's: the program restarts by exec.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int stop_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::CancellationToken*>(user)->is_cancelled() ? 1 : 0;
}

base::Result<void> smtp_send(const SmtpSettings& smtp, const std::string& to, const std::string& message,
                             const base::CancellationToken& token) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::err("libcurl could not start");
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);
  Upload upload{message};
  const std::string from = "<" + envelope_address(smtp.from) + ">";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, smtp.url.c_str());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // Never in the clear: smtp:// fails unless the server takes STARTTLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!smtp.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, smtp.ca_file.c_str());
  if (!smtp.user.empty()) curl_easy_setopt(c, CURLOPT_USERNAME, smtp.user.c_str());
  if (smtp.password) curl_easy_setopt(c, CURLOPT_PASSWORD, smtp.password->c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
  base::CancellationToken watched = token;
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watched);
  CURLcode rc = curl_easy_perform(c);
  // curl's own text only: the server's replies stay out of the log.
  if (rc != CURLE_OK) return base::err(curl_easy_strerror(rc));
  return {};
}

}  // namespace

std::string mail_message(MailKind kind, const std::string& from, const std::string& to, const std::string& code,
                         int64_t now, int64_t expires_at) {
  std::string subject;
  std::string text;
  switch (kind) {
    case MailKind::Reset:
      subject = "Orlendo 密码重置码";
      text = fmt::format(
          "你好：\r\n\r\n你的 Orlendo 密码重置码是：\r\n\r\n    {}\r\n\r\n"
          "请在 15 分钟内（{} 之前）回到 Orlendo 的“找回密码”页面输入它。重置码只能使用一次；"
          "密码更新后，这个账号在所有设备上的登录都需要重新进行。\r\n\r\n"
          "如果这不是你本人的操作，请忽略这封邮件，你的密码不会改变。\r\n",
          code, iso_utc(expires_at));
      break;
    case MailKind::Confirm:
      subject = "Orlendo 注册确认";
      text = fmt::format(
          "你好：\r\n\r\n有人用这个邮箱注册了 Orlendo 账号。要完成注册，请在 Orlendo 登录页的“忘记密码？”中"
          "输入这个邮箱，再用下面的重置码设置密码：\r\n\r\n    {}\r\n\r\n"
          "请在 15 分钟内（{} 之前）使用；过期后可在“忘记密码？”中重新获取。\r\n\r\n"
          "如果这不是你本人的操作，请忽略这封邮件，不会有账号被创建。\r\n",
          code, iso_utc(expires_at));
      break;
    case MailKind::Taken:
      subject = "Orlendo 账号提醒";
      text =
          "你好：\r\n\r\n有人用这个邮箱注册 Orlendo 账号。这个邮箱已经有账号了，所以没有新建账号。\r\n\r\n"
          "如果是你本人忘记了密码，请在 Orlendo 登录页的“忘记密码？”中重置密码。"
          "如果这不是你本人的操作，请忽略这封邮件，你的账号和密码不会改变。\r\n";
      break;
  }
  std::string body = base::crypto::base64_encode(text);
  std::string wrapped;
  for (size_t i = 0; i < body.size(); i += 76) wrapped += body.substr(i, 76) + "\r\n";
  return fmt::format(
      "Date: {}\r\nFrom: {}\r\nTo: <{}>\r\nSubject: =?UTF-8?B?{}?=\r\nMessage-ID: <{}@orlendo-account>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n{}",
      mail_date(now), from, to, base::crypto::base64_encode(subject), base::crypto::random_hex(16), wrapped);
}

// Under the lock. The file is replaced whole, so it never holds a code that
// can no longer be used, nor half a line.
base::Result<void> ResetMail::rewrite_file(std::optional<std::string> new_line) {
  const auto file = data_dir_ / kResetCodesFile;
  // Never another's file, nor one that others may read: the codes take over
  // accounts. Such a file is refused, neither read nor replaced.
  auto old = base::read_trusted(file, base::private_file());
  if (!old) return std::unexpected(old.error());
  if (!*old && !new_line) return {};
  std::string kept;
  for (const auto& line : base::text::lines(old->value_or(""))) {
    auto space = line.rfind(' ');
    if (space != std::string::npos && live_ && live_(line.substr(space + 1))) kept += line + "\n";
  }
  if (new_line) kept += *new_line;
  if (auto r = base::write_atomic(file, kept, 0600); !r) return base::err(file.string() + ": " + r.error());
  return {};
}

base::Result<void> ResetMail::prune_file() {
  std::lock_guard lock(m_);
  return rewrite_file(std::nullopt);
}

void ResetMail::set_smtp(std::optional<SmtpSettings> smtp) {
  std::lock_guard lock(m_);
  smtp_ = std::move(smtp);
}

base::Result<void> ResetMail::send(MailKind kind, const std::string& email, const std::string& code, int64_t expires_at) {
  std::lock_guard lock(m_);
  if (!smtp_) {
    if (kind == MailKind::Taken) return {};
    auto written = rewrite_file(fmt::format("valid until {}  {}  {}\n", iso_utc(expires_at), email, code));
    // The operator hands it over: say it is there, never what it is.
    if (written) LOG_INFO(kLog, "account: a code waits in reset-codes.txt");
    return written;
  }
  std::string message = mail_message(kind, smtp_->from, email, code, now_seconds(), expires_at);
  if (stopped_) return base::err("the service is stopping");
  std::erase_if(sending_, [](const base::Task<void>& t) { return t.finished(); });
  sending_.push_back(base::spawn_blocking(
      [smtp = *smtp_, email, message = std::move(message)](const base::CancellationToken& token) {
        if (auto r = smtp_send(smtp, email, message, token); !r) {
          LOG_ERROR(kLog, "account: a mail could not be delivered: {}", r.error());
        } else {
          LOG_INFO(kLog, "account: a mail was delivered");
        }
      },
      stopping_.child()));
  return {};
}

void ResetMail::stop() {
  std::vector<base::Task<void>> sending;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    sending.swap(sending_);
  }
  stopping_.cancel();
  for (auto& t : sending) (void)t.join_for(std::chrono::seconds(5));
}

}  // namespace nelvo::account
