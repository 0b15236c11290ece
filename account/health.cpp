// GET /healthz for the operator's monitor: whether the service can still do
// its work, not merely answer. It carries no account data.
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "account/service.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
using base::sqlite::Database;
constexpr const char* kLog = "nelvo_lib::account::health";
// Written and freed again in the check's own transaction: a database that
// can no longer grow by a few pages fails the check, as it fails new rows.
constexpr int64_t kProbeBytes = 8192;
// The upstreams are listed every minute; a listing this old has stopped.
constexpr auto kListingTooOld = std::chrono::minutes(5);

class HealthModule final : public Module {
 public:
  explicit HealthModule(ServiceContext& context) : c_(context) {}

  void add_routes(Router& router) override {
    router.add({"GET", "/healthz", 0, [this](Exchange& ex) { ex.reply(answer()); }});
  }

 private:
  HttpResponse answer() {
    std::lock_guard lock(m_);
    const auto now = std::chrono::steady_clock::now();
    if (!checked_at_ || now - *checked_at_ >= c_.health.kept) {
      std::string reason = check(now);
      if (reason != reason_ && !reason.empty()) LOG_WARN(kLog, "account: health check failed: {}", reason);
      if (reason != reason_ && reason.empty()) LOG_INFO(kLog, "account: health check passes again");
      reason_ = std::move(reason);
      checked_at_ = now;
    }
    if (reason_.empty()) return json_reply(200, {{"status", "ok"}});
    return json_reply(503, {{"status", "failing"}, {"reason", reason_}});
  }

  // Empty when healthy; else every reason, joined.
  std::string check(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> reasons;
    // Committed: a rolled-back write in WAL mode touches no file and passes on a full disk.
    auto written = c_.store->with([](Database& db) -> base::Result<void> {
      auto tx = base::sqlite::Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto r = db.run("UPDATE health SET at = ?1, pad = zeroblob(?2) WHERE id = 1", now_seconds(), kProbeBytes); !r) {
        return r;
      }
      if (auto r = db.run("UPDATE health SET pad = NULL WHERE id = 1"); !r) return r;
      return tx->commit();
    });
    if (!written) reasons.push_back("the database takes no writes: " + written.error());

    struct statvfs vfs {};
    if (::statvfs(c_.data_dir.c_str(), &vfs) != 0) {
      reasons.push_back(std::string("the data folder's file system cannot be read: ") + std::strerror(errno));
    } else if (uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize; free < c_.health.min_free_bytes) {
      reasons.push_back(fmt::format("the data folder's file system has {} bytes free, less than {}", free,
                                    c_.health.min_free_bytes));
    }

    auto listed = c_.upstreams_listed();
    if (!listed) {
      reasons.push_back("the upstreams have not been listed yet");
    } else if (now - *listed > kListingTooOld) {
      reasons.push_back(fmt::format("the upstreams were last listed {} s ago",
                                    std::chrono::duration_cast<std::chrono::seconds>(now - *listed).count()));
    }
    return fmt::format("{}", fmt::join(reasons, "; "));
  }

  ServiceContext& c_;
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
  std::string reason_;
};

}  // namespace

std::unique_ptr<Module> make_health_module(ServiceContext& context) { return std::make_unique<HealthModule>(context); }

}  // namespace nelvo::account
