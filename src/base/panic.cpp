#include "base/panic.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace nelvo::base {
namespace {

std::mutex g_hook_mutex;

void default_hook(const std::string& rendered) { std::fprintf(stderr, "thread %s\n", rendered.c_str()); }

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

void run_hook(const std::string& rendered) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(rendered);
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

std::string render_panic(std::string_view message, const std::source_location& loc) {
  // Source paths relative to the tree, not to the machine that built it.
  std::string_view file = loc.file_name();
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  return fmt::format("panicked at {}:{}:{}:\n{}", file, loc.line(), loc.column(), message);
}

void panic(std::string_view message, const std::source_location& loc) {
  std::string rendered = render_panic(message, loc);
  run_hook(rendered);
  throw Panic(std::move(rendered));
}

std::string report_escaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.text;
  } catch (const std::exception& e) {
    std::string rendered = fmt::format("panicked at an uncaught exception:\n{}", e.what());
    run_hook(rendered);
    return rendered;
  } catch (...) {
    std::string rendered = "panicked at an uncaught exception:\nunknown exception";
    run_hook(rendered);
    return rendered;
  }
}

}  // namespace nelvo::base
