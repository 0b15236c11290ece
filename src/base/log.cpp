#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace nelvo::base::log {
namespace {

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// ICU regular expressions: Unicode-aware and free of libstdc++ regex's warnings.
std::unique_ptr<icu::RegexPattern> compile(const std::string& re, std::string* error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(re), parse, status));
  if (U_FAILURE(status)) {
    if (error) *error = u_errorName(status);
    return nullptr;
  }
  return p;
}

bool search(const icu::RegexPattern& pattern, std::string_view message) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<int32_t>(message.size())));
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  return U_SUCCESS(status) && m->find();
}

struct Logger {
  Filter filter;
  std::unique_ptr<icu::RegexPattern> regex;
  bool colour = false;
};

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_write_mutex;
std::mutex g_capture_mutex;
std::vector<Record>* g_capture = nullptr;

// Never destroyed: detached workers may still log while the process exits.
const Logger& default_logger() {
  static const Logger* fallback = [] {
    auto* l = new Logger;
    l->filter = parse_filter("nelvo_lib=info", nullptr);
    return l;
  }();
  return *fallback;
}

const Logger& logger() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l ? *l : default_logger();
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive (longest matching target) decides.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && static_cast<int>(level) <= best->level;
}

bool Filter::matches_message(std::string_view message) const {
  if (!message_regex) return true;
  auto p = compile(*message_regex, nullptr);
  return p && search(*p, message);
}

Filter parse_filter(std::string_view spec, std::vector<std::string>* warnings) {
  Filter f;
  std::string_view directives = spec;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    directives = spec.substr(0, slash);
    std::string re(spec.substr(slash + 1));
    std::string error;
    if (compile(re, &error)) {
      f.message_regex = re;
    } else if (warnings) {
      warnings->push_back("invalid regex filter - " + error);
    }
  }
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string part = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives.push_back({"", *lvl});
      } else {
        f.directives.push_back({part, 5});
      }
      continue;
    }
    std::string target = trim(std::string_view(part).substr(0, eq));
    std::string level = trim(std::string_view(part).substr(eq + 1));
    auto lvl = parse_level(level);
    if (!lvl || part.find('=', eq + 1) != std::string::npos) {
      if (warnings) warnings->push_back("invalid logging spec '" + part + "', ignoring it");
      continue;
    }
    f.directives.push_back({target, *lvl});
  }
  return f;
}

std::string format_line(long long unix_seconds, Level level, std::string_view target, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string body;
  body.reserve(message.size() + 8);
  for (char c : message) {
    body.push_back(c);
    if (c == '\n') body.append("    ");
  }
  return fmt::format("[{} {:<5} {}] {}\n", stamp, level_name(level), target, body);
}

void init_from_env() {
  if (g_logger.load(std::memory_order_acquire)) return;
  auto* l = new Logger();
  const char* spec = std::getenv("ORLENDO_LOG");
  std::vector<std::string> warnings;
  l->filter = parse_filter(spec ? spec : "nelvo_lib=info", &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  if (l->filter.message_regex) l->regex = compile(*l->filter.message_regex, nullptr);
  const char* style = std::getenv("ORLENDO_LOG_STYLE");
  std::string s = style ? style : "";
  l->colour = s == "always" ? true : s == "never" ? false : isatty(STDERR_FILENO) != 0;
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, l)) delete l;  // one logger per process
}

bool enabled(Level level, std::string_view target) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture) return true;
  }
  return logger().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture) g_capture->push_back({level, std::string(target), std::string(message)});
  }
  const Logger& l = logger();
  if (!l.filter.enabled(level, target)) return;
  if (l.regex && !search(*l.regex, message)) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string line = format_line(now.count(), level, target, message);
  if (l.colour) {
    auto name = level_name(level);
    auto at = line.find(name);
    line = line.substr(0, at) + std::string(colour_of(level)) + std::string(name) + "\x1b[0m" + line.substr(at + name.size());
  }
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = new std::vector<Record>();
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  delete g_capture;
  g_capture = nullptr;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_capture_mutex);
  return g_capture ? *g_capture : std::vector<Record>{};
}

bool Capture::contains(std::string_view needle) const {
  auto recs = records();
  return std::any_of(recs.begin(), recs.end(), [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

}  // namespace nelvo::base::log
