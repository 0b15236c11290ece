#include "account/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "account/store.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::audit";
constexpr auto kFoldWindow = std::chrono::minutes(1);

// Never another's file, nor one that others may read.
base::Result<base::UniqueFd> open_private(const std::filesystem::path& file) {
  return base::open_trusted(file, O_WRONLY | O_APPEND | O_CREAT, base::private_file());
}

std::string client_text(const std::string& client) { return client.empty() ? "local" : client; }
}  // namespace

base::Result<std::shared_ptr<Audit>> Audit::open(std::filesystem::path file) {
  auto audit = std::make_shared<Audit>(std::move(file));
  if (!audit->file_.empty()) {
    auto fd = open_private(audit->file_);
    if (!fd) return std::unexpected("[log] file: " + fd.error());
    audit->fd_ = std::move(*fd);
  }
  Audit* self = audit.get();
  auto t = base::Thread::spawn([self] { self->watch(); }, base::kWorkerStack, "account-audit");
  if (!t) return std::unexpected("the audit's thread could not start: " + t.error());
  std::lock_guard lock(audit->m_);
  audit->watcher_ = std::move(*t);
  return audit;
}

Audit::~Audit() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(m_);
  write_folds(true);
}

std::string Audit::typed_address(const Secrets& secrets, std::string_view key) {
  return "address=#" + secrets.keyed_hash("audit address:" + std::string(key)).substr(0, 16);
}

void Audit::record(std::string_view kind, const std::string& client, std::string_view details) {
  std::lock_guard lock(m_);
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = folds_.try_emplace({std::string(kind), client});
  if (!fresh && now - it->second.since < kFoldWindow) {
    ++it->second.more;
    return;
  }
  if (!fresh && it->second.more > 0) {
    write(fmt::format("{} from {}: {} more in the minute before", kind, client_text(client), it->second.more));
  }
  it->second = {now, 0};
  write(fmt::format("{} from {}: {}", kind, client_text(client), details));
  wake_.notify_all();
}

void Audit::flush() {
  std::lock_guard lock(m_);
  write_folds(true);
}

base::Result<void> Audit::reopen() {
  std::filesystem::path file;
  {
    std::lock_guard lock(m_);
    file = file_;
  }
  return reopen(std::move(file));
}

base::Result<void> Audit::reopen(std::filesystem::path file) {
  base::UniqueFd fd;
  if (!file.empty()) {
    auto opened = open_private(file);
    if (!opened) return std::unexpected("[log] file: " + opened.error());
    fd = std::move(*opened);
  }
  std::lock_guard lock(m_);
  file_ = std::move(file);
  fd_ = std::move(fd);
  return {};
}

// Under the lock: the counts of windows that ended (or all of them), then
// those windows are forgotten.
void Audit::write_folds(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = folds_.begin(); it != folds_.end();) {
    if (!all && now - it->second.since < kFoldWindow) {
      ++it;
      continue;
    }
    if (it->second.more > 0) {
      write(fmt::format("{} from {}: {} more in the minute before", it->first.first, client_text(it->first.second),
                        it->second.more));
    }
    it = folds_.erase(it);
  }
}

// Under the lock.
void Audit::write(const std::string& message) {
  LOG_INFO(kLog, "audit: {}", message);
  if (fd_.get() < 0) return;
  const std::string line = base::log::format_line(now_seconds(), base::log::Level::Info, kLog, "audit: " + message);
  if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    LOG_ERROR(kLog, "account: the audit file {} could not be written: {}", file_.string(), std::strerror(errno));
  }
}

void Audit::watch() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    if (folds_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto& [key, fold] : folds_) first = std::min(first, fold.since);
    wake_.wait_until(lock, first + kFoldWindow);
    write_folds(false);
  }
}

}  // namespace nelvo::account
