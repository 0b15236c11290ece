#pragma once
// The account service: its data folder, settings, database, the modules that
// answer its routes, and the listeners that serve them.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/catalog.hpp"
#include "account/audit.hpp"
#include "account/chores.hpp"
#include "account/credits.hpp"
#include "account/http_server.hpp"
#include "account/idempotency.hpp"
#include "account/limits.hpp"
#include "account/secrets.hpp"
#include "account/settings.hpp"
#include "account/speech/decoders.hpp"
#include "account/speech/recognizer.hpp"
#include "account/store.hpp"
#include "account/tokens.hpp"
#include "base/fs.hpp"

namespace nelvo::account {

// What GET /healthz asks for beside a committed write.
struct HealthOptions {
  uint64_t min_free_bytes = 64ull * 1024 * 1024;  // on the data folder's file system
  std::chrono::milliseconds kept{5000};            // a result answers again for this long
};

struct ServiceContext {
  std::filesystem::path data_dir;
  // Replaced by a reload; `settings->x` reads the version in effect.
  LiveSettings settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<const Secrets> secrets;
  std::shared_ptr<Tokens> tokens;
  std::shared_ptr<Credits> credits;
  std::shared_ptr<Idempotency> idempotency;
  // Work the requests hand off (tests wait for it with wait_idle()).
  std::shared_ptr<Chores> chores;
  std::shared_ptr<Audit> audit;
  std::shared_ptr<DailyUse> daily_use;
  // The user's own service: every request comes from the user.
  bool personal = false;
  // Shorter than the workflows' own bound on an answer's upstream time (tests).
  std::optional<std::chrono::milliseconds> answer_limit;
  HealthOptions health;
  // When the upstreams were last listed; nothing before the first listing ends.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> upstreams_listed = [] {
    return std::optional<std::chrono::steady_clock::time_point>();
  };
  // Whether a speech recogniser is set up (the speech module answers).
  std::function<bool()> speech_enabled = [] { return false; };
  // Why the recogniser the settings name is not set up; nothing when it is (or none is named).
  std::function<std::optional<std::string>()> speech_failure = [] { return std::nullopt; };
  // What the answers module offers now, and a listing of every upstream at
  // once (after a model was pulled) that returns when the list is in effect.
  std::function<std::shared_ptr<const Offered>()> offered = [] { return std::make_shared<const Offered>(); };
  std::function<void(const base::CancellationToken&)> relist = [](const base::CancellationToken&) {};
  // A recogniser in place of the one the settings name (tests).
  std::shared_ptr<speech::Recognizer> speech_recognizer = nullptr;
  speech::SpeechLimits speech_limits;
};

// One concern's routes and whatever it keeps running.
class Module {
 public:
  virtual ~Module() = default;
  virtual void add_routes(Router& router) = 0;
  // Ends background work; runs before the listeners close.
  virtual void stop() {}
  // A reload changed the settings: new work takes them, work running keeps what it began with.
  virtual void settings_changed() {}
};

// Each concern builds its module from the shared context (modules.cpp lists them).
std::unique_ptr<Module> make_auth_module(ServiceContext& context);
std::unique_ptr<Module> make_wallet_module(ServiceContext& context);
std::unique_ptr<Module> make_speech_module(ServiceContext& context);
std::unique_ptr<Module> make_assist_module(ServiceContext& context);
std::unique_ptr<Module> make_misc_module(ServiceContext& context);
std::unique_ptr<Module> make_health_module(ServiceContext& context);

class Service {
 public:
  struct Options {
    std::filesystem::path data_dir;
    bool personal = false;
    Environment env = process_environment();
    // Routes after the modules' own, which win where both answer a path (tests
    // stand in for a module this way).
    std::function<void(Router&)> extra_routes = nullptr;
    std::shared_ptr<speech::Recognizer> speech_recognizer = nullptr;
    std::optional<std::chrono::milliseconds> answer_limit = std::nullopt;
    // Whom the data folder and its files must belong to (tests give another uid).
    uid_t owner = ::geteuid();
    HealthOptions health = {};
    speech::SpeechLimits speech_limits = {};
  };
  // Creates the data folder (mode 0700) or checks the one there, locks it
  // against a second service, reads the settings, opens the database and
  // builds the routes; nothing listens yet.
  static base::Result<std::unique_ptr<Service>> open(Options options);
  ~Service();

  base::Result<void> listen_unix(const std::filesystem::path& socket);
  // Serves a socket bound before (bind_unix_socket), owning it.
  base::Result<void> serve_unix(int fd, const std::filesystem::path& socket);
  // The bound port.
  base::Result<uint16_t> listen_tcp(const std::string& host, uint16_t port, std::optional<TlsFiles> tls);
  void stop();

  // Reads the settings files again and gives the modules and listeners what
  // changed, for the requests that come next. A file that does not load
  // keeps every setting as it was (and is named in problems()), except one
  // that never loaded since the start, which the personal service goes on
  // without. A team host keeps what it sets up at its start (listen, the
  // TLS files' places, speech) and logs that a change waits for a restart.
  // Whatever became of the settings, the [log] file is opened again and each
  // TLS listener reads its certificate and key again for its new
  // connections (a pair that does not load is logged and changes nothing).
  // The service answers throughout.
  base::Result<void> reload();
  // The files that did not load at the start or at the last reload.
  std::vector<FileProblem> problems() const;

  const ServiceContext& context() const { return context_; }

 private:
  Service() = default;
  // The data folder, held open and locked for the service's life: first
  // here, so that it is released after everything else has closed.
  base::UniqueFd folder_lock_;
  // Settings as the files give them, for this service (personal or team).
  std::shared_ptr<const Settings> own(Settings settings) const;
  // reload()'s settings part, under reload_m_.
  base::Result<void> reload_settings();
  ServiceContext context_;
  Environment env_;
  uid_t owner_ = ::geteuid();
  mutable std::mutex reload_m_;
  std::vector<FileProblem> problems_;
  // The files whose settings are not in effect (a personal start past them).
  std::vector<std::string> left_out_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::shared_ptr<Router> router_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace nelvo::account
