#pragma once
// A new session's title, written once after its first answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/mod.hpp"
#include "session_lifecycle.hpp"
#include "storage/database.hpp"

namespace nelvo::ask {

inline constexpr auto kTitleLimit = std::chrono::seconds(20);
inline constexpr size_t kTitleChars = 60;

struct TitleJob {
  storage::DatabaseHandle db;
  std::shared_ptr<session_lifecycle::SessionLifecycle> lifecycle;
  int64_t session_id = 0;
  std::string question;
  std::string answer;
  // The model that names the session; without one the question's start is the title.
  std::shared_ptr<llm::ChatProvider> provider;
  std::function<void(int64_t)> sessions_changed;
  // Fires when the program exits: the model call ends at once.
  base::CancellationToken stop = base::never_cancelled();
};

// The question's first 60 characters on one line.
std::string fallback_title(std::string_view question);
// A model's title on one line, without quotes or a trailing full stop; at most 60 characters.
std::string clean_title(std::string_view text);

// Holds a session operation guard while it works and writes only under the
// session incarnation, and only while the session has no title.
void generate_title(const TitleJob& job);

}  // namespace nelvo::ask
