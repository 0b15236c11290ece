#include "account/service.hpp"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::service";
}

base::Result<std::unique_ptr<Service>> Service::open(Options options) {
  auto folder = base::open_private_dir(options.data_dir, options.owner);
  if (!folder) return std::unexpected(folder.error());
  // One service per folder: a second one's start would give back the credits
  // that the first one's running answers hold. The tools take no lock.
  if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::err("another account service is running on " + options.data_dir.string());
    return base::err(options.data_dir.string() + ": " + std::strerror(errno));
  }
  auto settings = load_settings(options.data_dir, options.env, options.owner);
  if (!settings) return std::unexpected(settings.error());
  settings->team = !options.personal;
  if (auto r = check_registration(*settings); !r) return std::unexpected(r.error());
  auto secrets = Secrets::load_or_create(options.data_dir, options.owner);
  if (!secrets) return std::unexpected(secrets.error());
  auto store = Store::open(options.data_dir / kDatabaseFile, false, options.owner);
  if (!store) return std::unexpected(store.error());

  auto chores = Chores::start();
  if (!chores) return std::unexpected(chores.error());
  auto audit = Audit::open(settings->log.file);
  if (!audit) return std::unexpected(audit.error());

  std::unique_ptr<Service> service(new Service());
  service->folder_lock_ = std::move(*folder);
  ServiceContext& c = service->context_;
  c.data_dir = options.data_dir;
  c.settings = std::make_shared<const Settings>(std::move(*settings));
  c.store = *store;
  c.secrets = *secrets;
  c.chores = *chores;
  c.audit = *audit;
  c.tokens = std::make_shared<Tokens>(c.store, c.secrets, c.chores, Tokens::Rules{.idle_days = c.settings->server.token_idle_days});
  c.daily_use = std::make_shared<DailyUse>(c.store, c.settings->answers_per_day(), c.settings->speech_minutes_per_day());
  c.credits = std::make_shared<Credits>(c.store);
  c.idempotency = std::make_shared<Idempotency>(c.store);
  c.personal = options.personal;
  c.speech_recognizer = std::move(options.speech_recognizer);
  c.answer_limit = options.answer_limit;
  c.health = options.health;
  c.speech_limits = options.speech_limits;
  // Speech first: the catalogue of the answers module reports it.
  for (auto make : {make_auth_module, make_wallet_module, make_speech_module, make_assist_module, make_misc_module,
                    make_health_module}) {
    service->modules_.push_back(make(c));
  }
  service->router_ = std::make_shared<Router>();
  for (auto& m : service->modules_) m->add_routes(*service->router_);
  if (options.extra_routes) options.extra_routes(*service->router_);
  return service;
}

Service::~Service() { stop(); }

base::Result<void> Service::listen_unix(const std::filesystem::path& socket) {
  auto server = HttpServer::listen_unix(socket, {}, router_);
  if (!server) return std::unexpected(server.error());
  servers_.push_back(std::move(*server));
  return {};
}

base::Result<void> Service::serve_unix(int fd, const std::filesystem::path& socket) {
  auto server = HttpServer::serve_unix(fd, socket, {}, router_);
  if (!server) return std::unexpected(server.error());
  servers_.push_back(std::move(*server));
  return {};
}

base::Result<uint16_t> Service::listen_tcp(const std::string& host, uint16_t port, std::optional<TlsFiles> tls) {
  ServerOptions options;
  options.tls = std::move(tls);
  // A team host serves more people than one user's program.
  options.io_threads = 4;
  options.max_connections = 1024;
  auto server = HttpServer::listen_tcp(host, port, std::move(options), router_);
  if (!server) return std::unexpected(server.error());
  uint16_t bound = (*server)->port();
  servers_.push_back(std::move(*server));
  return bound;
}

void Service::stop() {
  if (stopped_.exchange(true)) return;
  // Listeners first: their running handlers end before the work they use.
  for (auto& s : servers_) s->stop();
  // What the requests handed off runs before the mail it may send stops.
  if (context_.chores) context_.chores->stop();
  for (auto& m : modules_) m->stop();
  LOG_INFO(kLog, "account: service stopped");
}

}  // namespace nelvo::account
