#include "config/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/normalize.hpp"
#include "config/read.hpp"

namespace nelvo::config {
namespace {

constexpr std::string_view kTarget = "nelvo_lib::config";

// Whole-file read that reports the system's reason (a directory fails here).
base::Result<std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::err(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<Config> read_config(const std::filesystem::path& path, std::optional<std::string>& bytes) {
  auto text = read_all(path);
  if (!text) return base::err(text.error());
  bytes = *text;
  if (!base::text::is_valid_utf8(*text)) return base::err("stream did not contain valid UTF-8");
  return parse_toml(*text);
}

void preserve(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
  std::filesystem::path backup = path;
  backup += ".bak";
  base::Result<void> copied;
  if (bytes) {
    copied = base::write_atomic(backup, *bytes, 0600);
  } else {
    std::error_code ec;
    std::filesystem::copy_file(path, backup, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) copied = base::err(ec.message());
  }
  if (!copied) LOG_WARN(kTarget, "failed to preserve unreadable config: {}", copied.error());
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& account_dir) { return account_dir / "config.toml"; }

Config load(const std::filesystem::path& account_dir) {
  const auto path = config_path(account_dir);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return default_config();

  std::optional<std::string> bytes;
  auto config = read_config(path, bytes);
  if (!config) {
    LOG_WARN(kTarget, "failed to load {}: {}; using defaults", path.string(), config.error());
    preserve(path, bytes);
    return default_config();
  }
  normalize(*config);
  return std::move(*config);
}

base::Result<Config> load_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return default_config();
  std::optional<std::string> bytes;
  auto config = read_config(path, bytes);
  if (!config) return config;
  normalize(*config);
  return config;
}

void apply_platform_preset(Config& config, std::string_view base_url, std::string_view model) {
  config.app.onboarding_done = true;
  config.models.stt_provider = "volcengine";
  config.models.stt_model = "volc.seedasr.sauc.duration";
  auto& compat = config.compat;
  compat.active_profile_id = "platform";
  compat.name = "Orlendo";
  compat.base_url = std::string(base_url) + "/v1";
  compat.api_mode = "chat";
  CompatProfile profile;
  profile.id = "platform";
  profile.name = "Orlendo";
  profile.base_url = compat.base_url;
  profile.api_mode = "chat";
  profile.model = model;
  if (!model.empty()) profile.models = {std::string(model)};
  compat.profiles = {std::move(profile)};
  config.providers.models["compatible"] = model;
  config.memory.enabled = false;
}

}  // namespace nelvo::config
