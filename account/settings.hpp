#pragma once
// What the operator gives the service: "service.toml" in its data folder
// (listening address, upstream model providers, prices, mail, speech) and the
// secrets in "keys.toml" beside it, which must be private to the operator
// (mode 0600), or the usual environment variables. Nothing here reads the
// program's signed-in session: the service's providers and keys are its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::account {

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
  // "pocketsphinx" (on this machine, English), "volcengine", "deepgram" or "none".
  std::string recognizer = "pocketsphinx";
  std::string language = "en-US";
  // The endpoint the program itself streams to.
  std::string volcengine_stream_url = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
  std::string volcengine_flash_url = "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
  std::string volcengine_app_key;
  std::optional<std::string> volcengine_key;  // keys.toml "volcengine"
  std::string deepgram_url = "wss://api.deepgram.com/v1/listen";
  std::optional<std::string> deepgram_key;  // keys.toml "deepgram" or DEEPGRAM_API_KEY
  int64_t connections_per_account = 4;
};

struct ServerSettings {
  std::string listen;  // "host:port" for a team host; empty for the personal service
  std::string certificate;
  std::string private_key;
  // Proxies in front of the service, whose X-Forwarded-For names the client:
  // addresses or ranges ("10.0.0.0/8"), each checked when read.
  std::vector<std::string> trusted_proxies;
};

struct Settings {
  ServerSettings server;
  // Empty: a local Ollama when one answers, and each provider with an
  // environment key.
  std::vector<UpstreamSettings> upstreams;
  Prices prices;
  std::optional<SmtpSettings> smtp;
  SpeechSettings speech;
  // A team host limits sign-in attempts per client address too.
  bool team = false;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

// Reads both files of `data_dir` (each may be missing); a file that does not
// parse, a value of the wrong type, or a key file others may read is an error
// that names the file and the place.
base::Result<Settings> load_settings(const std::filesystem::path& data_dir, const Environment& env);

}  // namespace nelvo::account
