#pragma once
// The process-wide logger: "[2026-01-01T00:00:00Z INFO  target] message" on stderr.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::base::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Name in capitals, as printed ("ERROR", "WARN", ...).
std::string_view level_name(Level level);

struct Directive {
  std::string target;  // empty: applies to every target
  int level = 0;       // 0 = off, else a Level value
};

struct Filter {
  std::vector<Directive> directives;
  std::optional<std::string> message_regex;
  bool enabled(Level level, std::string_view target) const;
  bool matches_message(std::string_view message) const;
};

// Parses a filter spec; unusable directives are appended to `warnings` and skipped.
Filter parse_filter(std::string_view spec, std::vector<std::string>* warnings);

// One formatted line, without colour, ending in "\n".
std::string format_line(long long unix_seconds, Level level, std::string_view target, std::string_view message);

// Reads ORLENDO_LOG (default "nelvo_lib=info") and ORLENDO_LOG_STYLE and installs
// the logger once; later calls do nothing.
void init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Test hook: every emitted record also reaches the capture while it lives.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(std::string_view needle) const;
};

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nelvo::base::log

#define NELVO_LOG(level, target, ...) ::nelvo::base::log::logf(::nelvo::base::log::Level::level, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) NELVO_LOG(Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) NELVO_LOG(Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) NELVO_LOG(Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) NELVO_LOG(Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) NELVO_LOG(Trace, target, __VA_ARGS__)
