#pragma once
// What the operator gives the service: "service.toml" in its data folder
// (listening address, upstream model providers, prices, mail, speech, who
// may register, daily limits, the audit file) and the secrets in "keys.toml"
// beside it, which must be private to the operator (mode 0600), or the usual
// environment variables; and what the user chose in the program's 模型与语音
// section ("choices.toml", written by the service). service.toml wins where
// both name a setting. Nothing here reads the
// program's signed-in session: the service's providers and keys are its own.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::account {

// Where a setting comes from.
enum class SetBy { Default, Environment, ServiceToml, Section };

// One upstream chat provider.
struct UpstreamSettings {
  std::string kind;      // "openai", "anthropic", "gemini", "openrouter", "ollama" or "compatible"
  std::string base_url;  // empty: the kind's public address (compatible needs one)
  // Offered models; empty: listed from the upstream in the background.
  std::vector<std::string> models;
  // Models that read images, beside what the catalogue knows itself.
  std::vector<std::string> vision_models;
  std::optional<std::string> key;  // never logged
  bool automatic = false;          // found by itself (a local Ollama, an environment key), not configured
  SetBy set_by = SetBy::ServiceToml;
  std::string id = {};  // the section's name for an upstream it added
  bool operator==(const UpstreamSettings&) const = default;
};

struct Prices {
  int64_t answer_credits = 0;  // per answer; 0: free
  int64_t speech_block_seconds = 30;
  int64_t speech_credits = 0;  // per block of each source; 0: free
  int64_t signup_credits = 0;  // given to a new account
};

struct SmtpSettings {
  std::string url;   // "smtps://mail.example.com:465" or "smtp://...:587" (STARTTLS required)
  std::string from;  // the sender address
  std::string user;
  std::optional<std::string> password;  // keys.toml "smtp"
  // The authority the mail server's certificate is checked against; empty: the system's roots.
  std::string ca_file;
};

struct SpeechSettings {
  // "pocketsphinx" (on this machine, English), "whisper" (the service's own
  // whisper-cli and model), "volcengine", "deepgram" or "none".
  std::string recognizer = "pocketsphinx";
  std::string language = "en-US";
  // The endpoint the program itself streams to.
  std::string volcengine_stream_url = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
  std::string volcengine_flash_url = "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
  std::optional<std::string> volcengine_key;  // keys.toml "volcengine"
  std::string deepgram_url = "wss://api.deepgram.com/v1/listen";
  std::optional<std::string> deepgram_key;  // keys.toml "deepgram" or DEEPGRAM_API_KEY
  int64_t connections_per_account = 4;
  // The service's voice folder (<data>/whisper: models/ and bin/) and the
  // model file in it that "whisper" runs.
  std::filesystem::path whisper_dir;
  std::string whisper_model;
  // Who chose the recogniser: the section may change it unless service.toml did.
  SetBy set_by = SetBy::Default;
  bool operator==(const SpeechSettings&) const = default;
};

struct ServerSettings {
  std::string listen;  // "host:port" for a team host; empty for the personal service
  std::string certificate;
  std::string private_key;
  // Proxies in front of the service, whose X-Forwarded-For names the client:
  // addresses or ranges ("10.0.0.0/8"), each checked when read.
  std::vector<std::string> trusted_proxies;
  // The name people reach the service by (in the form host_name gives):
  // plain http answers it beside its listen address and localhost, and only
  // it from a listed proxy.
  std::string public_host;
  // A token unused this many days is refused.
  int64_t token_idle_days = 90;
};

// Who may register. Unset values take the host's defaults (Settings below).
struct RegistrationSettings {
  std::optional<bool> open;
  // A new account exists only once its owner set a password with a code mailed to it.
  std::optional<bool> confirm;
  // In the form domain_form gives; empty: any domain (while open).
  std::vector<std::string> allowed_domains;
  // Registration requests per client address and hour; 0: no limit.
  int64_t per_client_per_hour = 10;
};

// Use per account and day (UTC); 0: no limit.
struct LimitSettings {
  std::optional<int64_t> answers_per_day;
  std::optional<int64_t> speech_minutes_per_day;
};

struct LogSettings {
  // The audit lines are appended here too (mode 0600); relative to the data folder.
  std::filesystem::path file;
};

struct Settings {
  ServerSettings server;
  // Empty: a local Ollama when one answers, and each provider with an
  // environment key.
  std::vector<UpstreamSettings> upstreams;
  Prices prices;
  std::optional<SmtpSettings> smtp;
  SpeechSettings speech;
  RegistrationSettings registration;
  LimitSettings limits;
  LogSettings log;
  // A team host limits sign-in attempts per client address too.
  bool team = false;
  // service.toml names its upstreams: they replace the automatic ones.
  bool upstreams_named = false;

  // A team host is closed and confirms by mail unless told otherwise; the
  // personal service is its user's alone.
  bool registration_open() const { return registration.open.value_or(!team); }
  bool confirm_registrations() const { return registration.confirm.value_or(team); }
  int64_t answers_per_day() const { return limits.answers_per_day.value_or(team ? 200 : 0); }
  int64_t speech_minutes_per_day() const { return limits.speech_minutes_per_day.value_or(team ? 240 : 0); }
};

// A settings file that did not load: its name and why ("service.toml line 3: ...").
struct FileProblem {
  std::string file;
  std::string reason;
  bool operator==(const FileProblem&) const = default;
};

// The settings in effect, replaced whole by a reload; a reader keeps the
// version it took for as long as it holds it.
class LiveSettings {
 public:
  std::shared_ptr<const Settings> get() const {
    std::lock_guard lock(m_);
    return settings_;
  }
  std::shared_ptr<const Settings> operator->() const { return get(); }
  void set(std::shared_ptr<const Settings> settings) {
    std::lock_guard lock(m_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const Settings> settings_ = std::make_shared<const Settings>();
};

using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

// The files of the settings, in the order they are read.
inline constexpr const char* kSettingsFiles[] = {"keys.toml", "service.toml", "choices.toml"};

// Reads the files of `data_dir` (each may be missing); a file that does not
// parse, an unknown key or table, a value of the wrong type, a key or choices
// file that is not `owner`'s alone, or a settings file that others may change
// is an error that names the file and the place. A key file's entry that no
// setting uses is logged as a warning.
base::Result<Settings> load_settings(const std::filesystem::path& data_dir, const Environment& env,
                                     uid_t owner = ::geteuid());

// The same, naming every file that does not load in `problems`; with
// `leave_out_broken` such a file is read as if it were missing, else there
// are no settings.
struct SettingsLoad {
  std::optional<Settings> settings;  // nothing when a broken file was not left out
  std::vector<FileProblem> problems;
};
SettingsLoad load_settings_from(const std::filesystem::path& data_dir, const Environment& env, bool leave_out_broken,
                                uid_t owner = ::geteuid());

// What the host's settings ask for and cannot have (after `team` is set):
// allowed_domains without confirmation, or confirmation on an open team
// host with no mail server to send it.
base::Result<void> check_registration(const Settings& settings);

}  // namespace nelvo::account
