#pragma once
// Panics are for broken invariants: the installed hook runs first (crash log,
// message box), then the panicking task or thread unwinds with base::Panic.
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace nelvo::base {

// Receives the rendered panic text ("panicked at file:line:col:\nmessage").
using PanicHook = std::function<void(const std::string& rendered)>;

// Installs `hook` and returns the hook it replaces (the default prints to stderr).
PanicHook set_panic_hook(PanicHook hook);

struct Panic : std::exception {
  explicit Panic(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;  // the rendered panic
};

std::string render_panic(std::string_view message, const std::source_location& loc);

// Runs the hook and throws base::Panic.
[[noreturn]] void panic(std::string_view message, const std::source_location& loc = std::source_location::current());

// For exceptions that escape a task, thread or handler: runs the hook unless the
// exception is a Panic (whose hook already ran) and returns the rendered text.
std::string report_escaped(std::exception_ptr error);

}  // namespace nelvo::base
