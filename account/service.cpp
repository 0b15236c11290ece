#include "account/service.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::service";
}

base::Result<std::unique_ptr<Service>> Service::open(Options options) {
  if (auto made = base::create_private_dir(options.data_dir); !made) {
    return std::unexpected(options.data_dir.string() + ": " + made.error());
  }
  auto settings = load_settings(options.data_dir, options.env);
  if (!settings) return std::unexpected(settings.error());
  settings->team = !options.personal;
  auto secrets = Secrets::load_or_create(options.data_dir);
  if (!secrets) return std::unexpected(secrets.error());
  auto store = Store::open(options.data_dir / kDatabaseFile);
  if (!store) return std::unexpected((options.data_dir / kDatabaseFile).string() + ": " + store.error());

  std::unique_ptr<Service> service(new Service());
  ServiceContext& c = service->context_;
  c.data_dir = options.data_dir;
  c.settings = std::make_shared<const Settings>(std::move(*settings));
  c.store = *store;
  c.secrets = *secrets;
  c.tokens = std::make_shared<Tokens>(c.store, c.secrets);
  c.credits = std::make_shared<Credits>(c.store);
  c.idempotency = std::make_shared<Idempotency>(c.store);
  c.personal = options.personal;
  c.speech_recognizer = std::move(options.speech_recognizer);
  c.answer_limit = options.answer_limit;
  // Speech first: the catalogue of the answers module reports it.
  for (auto make : {make_auth_module, make_wallet_module, make_speech_module, make_assist_module, make_misc_module}) {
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
  servers_.push_back(std::move(*server));
  return {};
}

base::Result<void> Service::serve_unix(int fd, const std::filesystem::path& socket) {
  auto server = HttpServer::serve_unix(fd, socket, personal_options(), router_);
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
  for (const auto& proxy : context_.settings->server.trusted_proxies) {
    if (auto range = parse_address_range(proxy)) options.trusted_proxies.push_back(*range);
  }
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
  for (auto& m : modules_) m->stop();
  LOG_INFO(kLog, "account: service stopped");
}

}  // namespace nelvo::account
