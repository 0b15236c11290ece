#include "account/service.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::service";

std::vector<AddressRange> proxy_ranges(const Settings& settings) {
  std::vector<AddressRange> out;
  for (const auto& proxy : settings.server.trusted_proxies) {
    if (auto range = parse_address_range(proxy)) out.push_back(*range);
  }
  return out;
}

// What a team host sets up once, at its start: a reload keeps the running
// value and says that the new one waits for a restart.
void keep_until_restart(const Settings& running, Settings& next) {
  auto keep = [](auto& field, const auto& was, const char* what) {
    if (field == was) return;
    LOG_WARN(kLog, "account: {} changed; it takes effect when the service starts again", what);
    field = was;
  };
  keep(next.server.listen, running.server.listen, "[server] listen");
  keep(next.server.certificate, running.server.certificate, "[server] certificate");
  keep(next.server.private_key, running.server.private_key, "[server] private_key");
  keep(next.server.token_idle_days, running.server.token_idle_days, "[server] token_idle_days");
  keep(next.speech, running.speech, "[speech] (or a speech key)");
}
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
  // A team host does not start on a broken file; the personal service starts
  // without it, or its user could not sign in to mend it.
  auto loaded = load_settings_from(options.data_dir, options.env, options.personal, options.owner);
  if (!loaded.settings) return std::unexpected(loaded.problems.front().reason);
  for (const auto& p : loaded.problems) {
    LOG_ERROR(kLog, "account: {} did not load; the service starts without it: {}", p.file, p.reason);
  }
  loaded.settings->team = !options.personal;
  if (auto r = check_registration(*loaded.settings); !r) return std::unexpected(r.error());
  auto secrets = Secrets::load_or_create(options.data_dir, options.owner);
  if (!secrets) return std::unexpected(secrets.error());
  auto store = Store::open(options.data_dir / kDatabaseFile, false, options.owner);
  if (!store) return std::unexpected(store.error());

  auto chores = Chores::start();
  if (!chores) return std::unexpected(chores.error());
  auto audit = Audit::open(loaded.settings->log.file);
  if (!audit) return std::unexpected(audit.error());

  std::unique_ptr<Service> service(new Service());
  service->folder_lock_ = std::move(*folder);
  ServiceContext& c = service->context_;
  c.data_dir = options.data_dir;
  c.personal = options.personal;
  service->env_ = std::move(options.env);
  service->owner_ = options.owner;
  for (const auto& p : loaded.problems) service->left_out_.push_back(p.file);
  service->problems_ = std::move(loaded.problems);
  c.settings.set(service->own(std::move(*loaded.settings)));
  c.store = *store;
  c.secrets = *secrets;
  c.chores = *chores;
  c.audit = *audit;
  c.tokens = std::make_shared<Tokens>(c.store, c.secrets, c.chores, Tokens::Rules{.idle_days = c.settings->server.token_idle_days});
  c.daily_use = std::make_shared<DailyUse>(c.store, c.settings->answers_per_day(), c.settings->speech_minutes_per_day());
  c.credits = std::make_shared<Credits>(c.store);
  c.idempotency = std::make_shared<Idempotency>(c.store);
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

namespace {

// The personal service has one user, its program: a few of each kind.
ServerOptions personal_options() {
  ServerOptions o;
  o.handlers = {32, 16, 16};
  return o;
}

}  // namespace

base::Result<void> Service::listen_unix(const std::filesystem::path& socket) {
  auto server = HttpServer::listen_unix(socket, personal_options(), router_);
  if (!server) return std::unexpected(server.error());
  std::lock_guard lock(reload_m_);
  servers_.push_back(std::move(*server));
  return {};
}

base::Result<void> Service::serve_unix(int fd, const std::filesystem::path& socket) {
  auto server = HttpServer::serve_unix(fd, socket, personal_options(), router_);
  if (!server) return std::unexpected(server.error());
  std::lock_guard lock(reload_m_);
  servers_.push_back(std::move(*server));
  return {};
}

base::Result<uint16_t> Service::listen_tcp(const std::string& host, uint16_t port, std::optional<TlsFiles> tls) {
  ServerOptions options;
  options.tls = std::move(tls);
  // A team host serves more people than one user's program.
  options.io_threads = 4;
  options.max_connections = 1024;
  auto settings = context_.settings.get();
  options.trusted_proxies = proxy_ranges(*settings);
  options.public_host = settings->server.public_host;
  auto server = HttpServer::listen_tcp(host, port, std::move(options), router_);
  if (!server) return std::unexpected(server.error());
  uint16_t bound = (*server)->port();
  std::lock_guard lock(reload_m_);
  servers_.push_back(std::move(*server));
  return bound;
}

std::shared_ptr<const Settings> Service::own(Settings settings) const {
  settings.team = !context_.personal;
  return std::make_shared<const Settings>(std::move(settings));
}

base::Result<void> Service::reload() {
  std::lock_guard lock(reload_m_);
  if (stopped_) return base::err("the service has stopped");
  auto settings = reload_settings();
  // Read again whatever became of the settings: a renewed certificate, a
  // log file that logrotate moved away.
  auto now = context_.settings.get();
  if (auto r = context_.audit->reopen(now->log.file); !r) {
    LOG_ERROR(kLog, "account: {}; the audit goes on as before", r.error());
  }
  for (auto& server : servers_) {
    if (auto r = server->reload(proxy_ranges(*now), now->server.public_host); !r) {
      LOG_ERROR(kLog, "account: the TLS certificate and key did not load; the ones before stay: {}", r.error());
    }
  }
  LOG_INFO(kLog, "account: the reload is done");
  return settings;
}

base::Result<void> Service::reload_settings() {
  auto loaded = load_settings_from(context_.data_dir, env_, true, owner_);
  std::optional<FileProblem> was_in_effect;
  std::vector<std::string> left_out;
  for (const auto& p : loaded.problems) {
    if (std::find(left_out_.begin(), left_out_.end(), p.file) == left_out_.end() && !was_in_effect) was_in_effect = p;
    left_out.push_back(p.file);
    LOG_ERROR(kLog, "account: {} did not load: {}", p.file, p.reason);
  }
  problems_ = loaded.problems;
  if (was_in_effect) {
    LOG_WARN(kLog, "account: the settings stay as they were");
    return base::err(was_in_effect->reason);
  }
  Settings fresh = std::move(*loaded.settings);
  if (!context_.personal) keep_until_restart(*context_.settings.get(), fresh);
  auto next = own(std::move(fresh));
  if (auto r = check_registration(*next); !r) {
    LOG_ERROR(kLog, "account: service.toml cannot be used: {}; the settings stay as they were", r.error());
    problems_.push_back({"service.toml", r.error()});
    return r;
  }
  left_out_ = std::move(left_out);
  context_.settings.set(next);
  context_.daily_use->set_limits(next->answers_per_day(), next->speech_minutes_per_day());
  for (auto& m : modules_) m->settings_changed();
  LOG_INFO(kLog, "account: settings reloaded");
  return {};
}

std::vector<FileProblem> Service::problems() const {
  std::lock_guard lock(reload_m_);
  return problems_;
}

void Service::stop() {
  {
    // A reload under way ends first; none begins after.
    std::lock_guard lock(reload_m_);
    if (stopped_.exchange(true)) return;
  }
  // Listeners first: their running handlers end before the work they use.
  for (auto& s : servers_) s->stop();
  // What the requests handed off runs before the mail it may send stops.
  if (context_.chores) context_.chores->stop();
  for (auto& m : modules_) m->stop();
  LOG_INFO(kLog, "account: service stopped");
}

}  // namespace nelvo::account
