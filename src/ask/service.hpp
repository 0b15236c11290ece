#pragma once
// What the shared state, the gate and the core commands call in the ask runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace nelvo::ask {

// One attached image of a question, as the pages send it.
struct AskAttachmentInput {
  std::string name;
  std::string jpeg_base64;
  bool operator==(const AskAttachmentInput&) const = default;
};

struct AskRunInfo {
  uint64_t run = 0;
  std::optional<int64_t> session_id;
  std::string state;  // "idle", "loading" or "streaming"
  base::CancellationToken token;
};

struct AskSendRequest {
  std::string text;
  std::optional<bool> with_screen;
  std::optional<int64_t> listen_id;
  std::optional<std::string> preset_id;
  std::optional<std::string> preset_lang;
  std::optional<std::vector<AskAttachmentInput>> attachments;
  bool regenerate = false;
};

// The ask runtime.
class AskService {
 public:
  virtual ~AskService() = default;
  // Takes the whole run table out, leaving it empty.
  virtual std::vector<AskRunInfo> take_runs() = 0;
  virtual void clear_refused_send() = 0;
  // Removes and cancels the session's run; emits "ask:state" idle when it was live.
  virtual void cancel_session_run(int64_t session_id) = 0;
  // Starts a run; true when one started.
  virtual bool send(AskSendRequest request) = 0;
};

}  // namespace nelvo::ask
