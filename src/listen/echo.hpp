#pragma once
// Echo suppression: the other party's voice comes out of the speakers and into
// the microphone. Final system-audio texts are kept for 15 s; a microphone text
// mostly made of the same character pairs as one of them (or as the junction of
// two neighbouring ones) is an echo.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "stt/mod.hpp"

namespace nelvo::listen {

inline constexpr auto kEchoWindow = std::chrono::seconds(15);
inline constexpr size_t kEchoMinChars = 6;
inline constexpr double kEchoThreshold = 0.65;

// Letters and digits only (Unicode alphabetic or numeric), each fully lower-cased.
std::string normalize_for_echo(std::string_view text);
// How much of `a` is found in `b`: matched character pairs of `a` over all of
// its pairs, each pair of `b` matched once; 0 when `a` has fewer than two characters.
double bigram_overlap(std::string_view a, std::string_view b);

struct EchoEntry {
  std::chrono::steady_clock::time_point at;
  std::u32string text;  // normalised, never empty
};

// One per listen start, shared by both sources' segment callbacks.
struct EchoHistory {
  std::mutex m;  // held alone, for one echo step
  std::deque<EchoEntry> entries;
};

// With the history's lock held: a final system-audio segment is remembered; a
// microphone segment answers whether it is an echo. Interim system audio changes nothing.
bool echo_step(EchoHistory& history, const stt::TranscriptSegment& segment,
               std::chrono::steady_clock::time_point now);

}  // namespace nelvo::listen
