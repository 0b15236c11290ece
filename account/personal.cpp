#include "account/personal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/http_server.hpp"
#include "account/service.hpp"
#include "account/settings_view.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "net/local_route.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;
constexpr const char* kLog = "nelvo_lib::account::personal";

// Made when missing; an existing one must be a real folder of ours that no one else may enter.
base::Result<void> own_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::err(dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::err(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::err(dir.string() + " is not this user's private folder");
  }
  return {};
}

// The socket is bound at once, on the caller's thread, so the first page's
// requests queue on it; the database and the rest open on a thread of the
// service's own and accept them once ready.
class PersonalService final : public platform::LocalService {
 public:
  PersonalService(int fd, fs::path socket, fs::path data_dir, std::vector<std::string> origins)
      : origins_(std::move(origins)), data_dir_(data_dir) {
    opener_ = std::thread([this, fd, socket = std::move(socket), data_dir = std::move(data_dir)] {
      Service::Options options;
      options.data_dir = data_dir;
      options.personal = true;
      auto service = Service::open(std::move(options));
      std::unique_lock lock(m_);
      opened_ = true;
      cv_.notify_all();
      if (!service) {
        ::close(fd);
        failure_ = service.error();
        LOG_ERROR(kLog, "account: the personal service could not start: {}", service.error());
        return;
      }
      if (auto r = (*service)->serve_unix(fd, socket); !r) {
        failure_ = r.error();
        LOG_ERROR(kLog, "account: the personal service could not listen: {}", r.error());
        return;
      }
      service_ = std::move(*service);
      view_ = std::make_unique<SettingsView>(*service_);
      LOG_INFO(kLog, "account: the personal service answers on its socket");
    });
  }
  ~PersonalService() override { stop(); }

  void stop() override {
    if (opener_.joinable()) opener_.join();
    std::lock_guard lock(m_);
    if (service_) service_->stop();
  }

  const std::vector<std::string>& origins() const override { return origins_; }

  std::optional<fs::path> reset_codes_file() const override {
    std::lock_guard lock(m_);
    if (service_ && service_->context().settings->smtp) return std::nullopt;
    return data_dir_ / "reset-codes.txt";
  }

  base::Result<Json> settings_overview(const base::CancellationToken& token) override {
    auto view = opened(token);
    if (!view) return std::unexpected(view.error());
    return (*view)->overview(token);
  }
  base::Result<Json> change_settings(const Json& change, const base::CancellationToken& token) override {
    auto view = opened(token);
    if (!view) return std::unexpected(view.error());
    return (*view)->change(change, token);
  }
  base::Result<void> pull_model(const std::string& name, const PullProgress& progress,
                                const base::CancellationToken& token) override {
    auto view = opened(token);
    if (!view) return std::unexpected(view.error());
    return (*view)->pull(
        name,
        [&](const account::PullProgress& p) {
          progress(Json{{"status", p.status()}, {"completed", p.completed()}, {"total", p.total()}, {"permille", p.permille()}});
        },
        token);
  }

 private:
  // Waits until the service has opened (it opens in well under a second).
  base::Result<SettingsView*> opened(const base::CancellationToken& token) {
    auto woken = token.on_cancel([this] {
      std::lock_guard lock(m_);
      cv_.notify_all();
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return opened_ || token.is_cancelled(); });
    if (!opened_) return base::err("已取消");
    if (!view_) return base::err("本机账号服务未能启动：" + failure_);
    return view_.get();
  }

  const std::vector<std::string> origins_;
  const fs::path data_dir_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool opened_ = false;
  std::string failure_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<SettingsView> view_;
  std::thread opener_;
};

}  // namespace

base::Result<fs::path> fallback_runtime_dir(const fs::path& tmp) {
  const std::string prefix = "orlendo-" + std::to_string(geteuid()) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6 && own_private_dir(it->path())) return it->path();
  }
  std::string made = (tmp / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(made.data())) return base::err(tmp.string() + ": " + std::strerror(errno));
  return fs::path(made);
}

base::Result<fs::path> private_runtime_dir() {
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (auto r = own_private_dir(runtime); r) dir = fs::path(runtime) / "orlendo";
  }
  if (dir.empty()) {
    auto fallback = fallback_runtime_dir();
    if (!fallback) return std::unexpected(fallback.error());
    dir = *fallback;
  }
  if (auto r = own_private_dir(dir); !r) return std::unexpected(r.error());
  return dir;
}

base::Result<fs::path> personal_socket_path(const fs::path& data_dir) {
  auto dir = private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / ("account-" + base::crypto::sha256_hex(fs::absolute(data_dir).lexically_normal().string()).substr(0, 16) +
                      ".sock");
  // sockaddr_un holds 107 bytes of path.
  if (path.string().size() > 107) return base::err("the socket path is too long: " + path.string());
  return path;
}

platform::LocalServiceStarter personal_service_starter() {
  return [](const platform::LocalServiceRequest& request) -> base::Result<std::unique_ptr<platform::LocalService>> {
    auto socket = personal_socket_path(request.data_dir);
    // The origins are routed to the socket whatever happens next: a service
    // that failed to start answers nothing, and nothing goes to TCP instead.
    if (socket) {
      for (const auto& origin : request.origins) net::route_origin_to_socket(origin, *socket);
    } else {
      for (const auto& origin : request.origins) net::route_origin_to_socket(origin, "/nonexistent/orlendo-account.sock");
      return std::unexpected(socket.error());
    }
    auto fd = bind_unix_socket(*socket);
    if (!fd) return std::unexpected(fd.error());
    return std::unique_ptr<platform::LocalService>(new PersonalService(*fd, *socket, request.data_dir, request.origins));
  };
}

}  // namespace nelvo::account
