#pragma once
// The start of an ask run: the checks that refuse a send, the provider chain,
// the session, the preset and the run's helpers, then the run itself on the
// task pool. A send answers through the ask events only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/runtime.hpp"
#include "ask/screen_source.hpp"
#include "ask/tool_host.hpp"
#include "config/config.hpp"
#include "keystore.hpp"
#include "llm/factory.hpp"
#include "session_lifecycle.hpp"
#include "shell/shell.hpp"
#include "storage/database.hpp"
#include "windows/service.hpp"

namespace nelvo::ask {

inline constexpr size_t kMaxAttachments = 5;
inline constexpr const char* kNoProvider = "No AI provider is configured — add a key in Settings → Providers";

struct AttachmentInput {
  std::string name;
  std::string jpeg_base64;
};

struct AskRequest {
  std::string text;
  bool with_screen = false;
  std::optional<int64_t> listen_id;
  std::optional<std::string> preset_id;
  std::optional<std::string> preset_lang;
  std::vector<AttachmentInput> attachments;
  bool regenerate = false;
};

// The shared handles one run needs; the program fills them from its shared record.
struct AskContext {
  storage::DatabaseHandle db;
  std::shared_ptr<session_lifecycle::SessionLifecycle> session_lifecycle;
  std::shared_ptr<config::SharedConfig> config;
  keystore::Shared* keystore = nullptr;
  windows::WindowsService* windows = nullptr;
  std::shared_ptr<std::timed_mutex> background_lock_a;
  std::shared_ptr<std::timed_mutex> background_lock_b;
  std::shared_ptr<ToolHost> tools;
  std::shared_ptr<ScreenSource> screen;
  // The child-program search path, when it was computed already.
  std::optional<std::string> path;
  llm::PublicBases bases;
  std::filesystem::path attachments_dir;
};

// "Chinese" for zh, "Japanese" for ja, "Korean" for ko, "French" for fr,
// "Spanish" for es, "English" for anything else (the code is trimmed).
std::string language_name(std::string_view main_language);

// Reads `memory.enabled` under the configuration lock at each call.
std::function<bool()> memory_enabled_reader(std::shared_ptr<config::SharedConfig> config);

// Starts a run for the request. False only when the session it would use has
// a run still loading or streaming ("ask::send: session busy; ignoring send");
// every other refusal is reported as events (loading, "ask:error", idle) and
// kept as the runtime's refused send.
bool send(const std::shared_ptr<AskRuntime>& runtime, shell::Shell& shell, const AskContext& ctx, AskRequest request);

}  // namespace nelvo::ask
