#include "account/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "account/backup.hpp"
#include "account/codes.hpp"
#include "account/settings.hpp"
#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/fs.hpp"

namespace nelvo::account::cli {

std::optional<long long> whole_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return n;
}

std::string day_of(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

// The store and key only: the service itself may be serving this folder.
base::Result<Data> open_data(const std::filesystem::path& dir) {
  if (auto checked = base::create_private_dir(dir); !checked) return std::unexpected(checked.error());
  auto secrets = Secrets::load_or_create(dir);
  if (!secrets) return std::unexpected(secrets.error());
  auto store = Store::open(dir / kDatabaseFile, true);
  if (!store) return std::unexpected(store.error());
  // A forgotten --data makes codes in a folder no service reads: say which one.
  std::fprintf(stderr, "orlendo-account: data folder %s\n", dir.c_str());
  return Data{*store, *secrets};
}

base::Result<std::shared_ptr<Audit>> open_audit(const std::filesystem::path& dir) {
  std::filesystem::path log_file;
  if (auto settings = load_settings(dir, process_environment())) {
    log_file = settings->log.file;
  } else {
    std::fprintf(stderr, "orlendo-account: %s (the audit goes to stderr only)\n", settings.error().c_str());
  }
  return Audit::open(log_file);
}

base::Result<Tool> open_tool(const std::filesystem::path& dir) {
  auto data = open_data(dir);
  if (!data) return std::unexpected(data.error());
  auto audit = open_audit(dir);
  if (!audit) return std::unexpected(audit.error());
  return Tool{std::move(*data), std::move(*audit)};
}

namespace {

constexpr std::string_view kCodesUsage =
    "usage:\n"
    "  orlendo-account codes create --credits N [--count K] [--label TEXT] [--expires DAYS] [--data DIR]\n"
    "  orlendo-account codes list [--data DIR]\n"
    "  orlendo-account codes revoke --batch ID [--data DIR]\n";

int codes_create(Arguments& args, const std::filesystem::path& dir) {
  auto credits = args.value("--credits");
  auto count = args.value("--count");
  auto label = args.value("--label");
  auto expires = args.value("--expires");
  if (auto bad = args.leftover()) return misuse(kCodesUsage, *bad);
  if (!credits) return misuse(kCodesUsage, "codes create needs --credits");
  auto n = whole_number(*credits);
  auto k = count ? whole_number(*count) : std::optional<long long>(1);
  if (!n || !k || *n <= 0 || *k <= 0 || *k > 10000) {
    return misuse(kCodesUsage, "--credits and --count must be positive whole numbers (--count at most 10000)");
  }
  CodeBatch batch{.credits = *n, .count = static_cast<int>(*k), .label = {}, .expires_at = {}};
  if (expires) {
    auto days = whole_number(*expires);
    if (!days || *days <= 0 || *days > 36500) return misuse(kCodesUsage, "--expires must be a number of days");
    batch.expires_at = now_seconds() + *days * 86400;
  }
  if (label) {
    // One line in the list: no tabs or line breaks.
    if (label->size() > 200 || std::ranges::any_of(*label, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return misuse(kCodesUsage, "--label must be one line of at most 200 bytes");
    }
    batch.label = *label;
  }
  auto tool = open_tool(dir);
  if (!tool) return fail(1, tool.error());
  auto made = create_codes(*tool->data.store, *tool->data.secrets, batch);
  if (!made) return fail(1, made.error());
  tool->record(fmt::format("codes create batch={} count={} credits={}", made->batch, made->codes.size(), *n));
  for (const auto& code : made->codes) std::printf("%s\n", code.c_str());
  std::fprintf(stderr, "orlendo-account: %zu codes of %lld credits in batch %s\n", made->codes.size(), *n,
               made->batch.c_str());
  return 0;
}

int codes_list(Arguments& args, const std::filesystem::path& dir) {
  if (auto bad = args.leftover()) return misuse(kCodesUsage, *bad);
  auto opened = open_data(dir);
  if (!opened) return fail(1, opened.error());
  auto batches = list_code_batches(*opened->store);
  if (!batches) return fail(1, batches.error());
  std::printf("batch\tcredits\tunredeemed\tredeemed\tcreated\texpires\tlabel\n");
  for (const auto& b : *batches) {
    std::printf("%s\t%lld\t%lld\t%lld\t%s\t%s\t%s\n", b.batch.c_str(), static_cast<long long>(b.credits),
                static_cast<long long>(b.unredeemed), static_cast<long long>(b.redeemed), day_of(b.created_at).c_str(),
                b.expires_at ? day_of(*b.expires_at).c_str() : "never", b.label.c_str());
  }
  return 0;
}

int codes_revoke(Arguments& args, const std::filesystem::path& dir) {
  auto batch = args.value("--batch");
  if (auto bad = args.leftover()) return misuse(kCodesUsage, *bad);
  if (!batch) return misuse(kCodesUsage, "codes revoke needs --batch");
  auto tool = open_tool(dir);
  if (!tool) return fail(1, tool.error());
  auto revoked = revoke_code_batch(*tool->data.store, *batch);
  if (!revoked) return fail(1, revoked.error());
  if (*revoked == 0) return fail(1, "batch " + *batch + " has no code left to revoke");
  tool->record(fmt::format("codes revoke batch={} count={}", *batch, *revoked));
  std::fprintf(stderr, "orlendo-account: %lld codes of batch %s revoked\n", static_cast<long long>(*revoked),
               batch->c_str());
  return 0;
}

int codes(Arguments& args) {
  auto verb = args.verb();
  auto dir = data_dir(args);
  if (!dir) return misuse(kCodesUsage, dir.error());
  if (verb == "create") return codes_create(args, *dir);
  if (verb == "list") return codes_list(args, *dir);
  if (verb == "revoke") return codes_revoke(args, *dir);
  return misuse(kCodesUsage, verb ? "unknown codes command " + *verb : "codes needs create, list or revoke");
}

constexpr std::string_view kBackupUsage = "usage:\n  orlendo-account backup --to NEW_DIR [--data DIR]\n";

int backup(Arguments& args) {
  auto to = args.value("--to");
  auto dir = data_dir(args);
  if (auto bad = args.leftover()) return misuse(kBackupUsage, *bad);
  if (!dir) return misuse(kBackupUsage, dir.error());
  if (!to) return misuse(kBackupUsage, "backup needs --to");
  auto audit = open_audit(*dir);
  if (!audit) return fail(1, audit.error());
  auto made = backup_data(*dir, std::filesystem::absolute(*to));
  if (!made) return fail(1, made.error());
  (*audit)->record("operator", "cli", "backup to " + std::filesystem::absolute(*to).string());
  std::fprintf(stderr, "orlendo-account: %s backed up into %s\n", dir->c_str(), std::filesystem::absolute(*to).c_str());
  return 0;
}

}  // namespace

const Command kCodes{"codes", kCodesUsage, codes};
const Command kBackup{"backup", kBackupUsage, backup};

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "orlendo-account: %s\n", text.c_str());
  return code;
}

int misuse(std::string_view usage, const std::string& text) {
  std::fprintf(stderr, "orlendo-account: %s\n%.*s", text.c_str(), static_cast<int>(usage.size()), usage.data());
  return 2;
}

std::optional<std::string> Arguments::value(const std::string& name) {
  asked_.insert(name);
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i].starts_with(name + "=")) {
      std::string v = words_[i].substr(name.size() + 1);
      words_.erase(words_.begin() + static_cast<long>(i));
      return v;
    }
    // A value never starts with "--": "--credits --count 5" lacks one.
    if (words_[i] == name && i + 1 < words_.size() && !words_[i + 1].starts_with("--")) {
      std::string v = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return std::nullopt;
}

bool Arguments::flag(const std::string& name) {
  auto it = std::ranges::find(words_, name);
  if (it == words_.end()) return false;
  words_.erase(it);
  return true;
}

std::optional<std::string> Arguments::verb() {
  if (words_.empty() || words_.front().starts_with("-")) return std::nullopt;
  std::string v = words_.front();
  words_.erase(words_.begin());
  return v;
}

bool Arguments::wants_help() const {
  return std::ranges::any_of(words_, [](const std::string& w) { return w == "--help" || w == "-h"; });
}

std::optional<std::string> Arguments::leftover() const {
  if (words_.empty()) return std::nullopt;
  const std::string& w = words_.front();
  if (!w.starts_with("-")) return "unexpected argument " + w;
  std::string name = w.substr(0, w.find('='));
  if (asked_.contains(name)) return name + " needs a value";
  return "unknown option " + name;
}

base::Result<std::filesystem::path> data_dir(Arguments& args) {
  if (auto dir = args.value("--data")) {
    if (dir->empty()) return base::err("--data needs a folder");
    return std::filesystem::absolute(*dir);
  }
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return base::err("HOME is not set: name the data folder with --data DIR");
  return std::filesystem::path(home) / ".orlendo-account";
}

base::Result<ListenAddress> parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return base::err("listen needs host:port, not " + text);
  ListenAddress a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host == "localhost") a.host = "127.0.0.1";
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return base::err("not a port: " + text.substr(colon + 1));
  a.port = static_cast<uint16_t>(port);
  return a;
}

bool is_loopback(const std::string& host) {
  return host == "::1" || host == "localhost" || host.starts_with("127.");
}

}  // namespace nelvo::account::cli
