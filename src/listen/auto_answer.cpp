// The automatic answer trigger: the other party's finished turns are gathered
// into one question, acknowledgements and microphone checks are ignored, a
// question that plainly goes on or is too short waits, and an exact repeat of
// the question just sent is dropped.
#include <unicode/uchar.h>

#include <array>
#include <string_view>

#include "base/text.hpp"
#include "listen/answer.hpp"
#include "listen/mod.hpp"

namespace nelvo::listen::answer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPendingWindow = std::chrono::seconds(20);
constexpr auto kRepeatWindow = std::chrono::seconds(8);
constexpr size_t kMinQuestionChars = 3;

constexpr std::array<std::string_view, 22> kFillers = {
    "ok",     "嗯",     "好",   "对",      "是",     "yes",    "okay",     "right",    "hello",    "嗯嗯",     "好的",
    "是的",   "明白",   "谢谢", "你好",    "收到",   "thanks", "thankyou", "能听到吗", "听得到吗", "可以听到", "canyouhearme"};
constexpr std::array<std::string_view, 7> kChineseConnectors = {"然后", "比如", "例如", "以及", "如果", "因为", "首先"};
constexpr std::array<std::string_view, 4> kEnglishConnectors = {"if", "or", "and", "because"};
constexpr std::u32string_view kDroppedMarks = U"，。！？,.!?";

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto w : list)
    if (w == s) return true;
  return false;
}

// The last word after trailing white space and ASCII punctuation, lower-cased.
std::string last_word(std::string_view text) {
  std::vector<std::pair<size_t, char32_t>> cps;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = base::text::next_code_point(text, i);
    cps.emplace_back(at, c);
  }
  size_t end = cps.size();
  while (end > 0 && (is_white_space(cps[end - 1].second) || is_ascii_punct(cps[end - 1].second))) --end;
  size_t begin = end;
  while (begin > 0 && !is_white_space(cps[begin - 1].second)) --begin;
  if (begin == end) return {};
  size_t from = cps[begin].first;
  size_t to = end < cps.size() ? cps[end].first : text.size();
  return base::text::to_lower(text.substr(from, to - from));
}

bool held_back(const std::string& result, const std::string& norm) {
  if (is_filler(result)) return true;
  if (norm.size() >= 6) {
    std::string_view tail = std::string_view(norm).substr(norm.size() - 6);
    if (listed(kChineseConnectors, tail)) return true;
  }
  if (listed(kEnglishConnectors, last_word(result))) return true;
  return base::text::code_point_count(norm) < kMinQuestionChars;
}

// Time from `then` to `now`; a `then` after `now` counts as none.
Clock::duration since(Clock::time_point then, Clock::time_point now) {
  return then > now ? Clock::duration::zero() : now - then;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = base::text::next_code_point(text, i);
    if (is_white_space(c) || kDroppedMarks.find(c) != std::u32string_view::npos) continue;
    piece.assign(text.substr(at, i - at));
    out += base::text::to_lower(piece);
  }
  return out;
}

bool is_filler(std::string_view text) {
  std::string norm = normalize_text(text);
  return norm.empty() || listed(kFillers, norm);
}

SettingsSnapshot current_settings(const ListenRuntime& rt) {
  if (rt.settings_source) return rt.settings_source();
  return {config::clone_config(rt.config), rt.keystore};
}

bool maybe_auto_answer(ListenRuntime& rt, const std::string& text) { return maybe_auto_answer_at(rt, text, Clock::now()); }

bool maybe_auto_answer_at(ListenRuntime& rt, const std::string& text, Clock::time_point now) {
  if (rt.ended->load() || rt.stop->load()) return false;
  if (rt.config.recording.listen_accurate) return false;
  if (!current_settings(rt).config.recording.listen_auto_answer) return false;
  std::string gathered;
  {
    std::lock_guard lock(rt.answer->m);
    AnswerRecord& r = rt.answer->record;
    if (is_filler(text)) return false;
    std::optional<Stamped> pending = std::exchange(r.auto_pending, std::nullopt);
    if (pending && since(pending->second, now) <= kPendingWindow) gathered = std::move(pending->first);
    join_text(gathered, base::text::trim(text));
    gathered = last_chars(gathered, kQuestionChars);
    std::string norm = normalize_text(gathered);
    if (held_back(gathered, norm)) {
      r.auto_pending = Stamped{std::move(gathered), now};
      return false;
    }
    if (r.auto_last && r.auto_last->first == norm && since(r.auto_last->second, now) < kRepeatWindow) return false;
    r.auto_last = Stamped{std::move(norm), now};
  }
  return request_answer(rt, gathered, {}).has_value();
}

}  // namespace nelvo::listen::answer
