#include "tools/builtins.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace nelvo::tools::builtins {
namespace {

using llm::json;
using base::json_read::string_member;

constexpr const char* kOnlyWeb = "only http and https links can be opened";

json no_arguments() { return {{"type", "object"}, {"properties", json::object()}}; }

json text_arguments(std::initializer_list<std::pair<const char*, const char*>> props,
                    std::initializer_list<const char*> required) {
  json properties = json::object();
  for (const auto& [name, description] : props) {
    properties[name] = {{"type", "string"}, {"description", description}};
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

std::optional<std::string> argument(const json& arguments, const char* name) {
  return string_member(arguments, name);
}

ToolOutcome missing(const char* name) { return ToolOutcome::error(std::string("the argument \"") + name + "\" is required"); }
ToolOutcome unavailable(std::string_view what) {
  return ToolOutcome::error(std::string(what) + " is not available on this desktop");
}

std::string characters(std::string_view text) {
  size_t n = base::text::code_point_count(text);
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

// Another program's windows that a person would call open: titled ones.
struct Foreign {
  sys::WindowInfo info;
  std::string title;
};
base::Result<std::vector<Foreign>> foreign_windows(const Desktop& d) {
  auto windows = visible_windows(*d.screen);
  if (!windows) return std::unexpected(windows.error());
  std::vector<Foreign> out;
  for (const auto& w : *windows) {
    if (w.pid && *w.pid == d.own_pid) continue;
    auto title = window_title(*d.screen, w.id);
    if (!title || title->empty()) continue;
    out.push_back({w, std::move(*title)});
  }
  return out;
}

ToolOutcome clipboard_read(const Desktop& d, const json&, const base::CancellationToken&) {
  if (!d.clipboard) return unavailable("the clipboard");
  auto text = d.clipboard->read_text();
  if (!text) return ToolOutcome::error(text.error());
  if (!*text) return ToolOutcome::ok("The clipboard holds no text.");
  return ToolOutcome::ok(std::move(**text));
}

ToolOutcome clipboard_write(const Desktop& d, const json& a, const base::CancellationToken&) {
  auto text = argument(a, "text");
  if (!text) return missing("text");
  if (!d.clipboard) return unavailable("the clipboard");
  if (auto r = d.clipboard->write_text(*text); !r) return ToolOutcome::error(r.error());
  return ToolOutcome::ok("Copied " + characters(*text) + " to the clipboard.");
}

ToolOutcome open_url(const Desktop& d, const json& a, const base::CancellationToken&) {
  auto url = argument(a, "url");
  if (!url) return missing("url");
  if (auto refused = refuse_url(*url)) return ToolOutcome::error(*refused);
  if (!d.shell) return unavailable("the link opener");
  std::string href = net::parse_url(base::text::trim(*url))->href();
  if (auto r = d.shell->open_url(href); !r) return ToolOutcome::error(r.error());
  return ToolOutcome::ok("Opened " + href + " in the browser.");
}

ToolOutcome open_app(const Desktop& d, const json& a, const base::CancellationToken&) {
  auto app = argument(a, "app");
  if (!app) return missing("app");
  if (!d.apps) return unavailable("starting applications");
  auto launched = d.apps->launch(*app);
  if (!launched) return ToolOutcome::error(launched.error());
  return ToolOutcome::ok("Started " + launched->name + ".");
}

ToolOutcome notify(const Desktop& d, const json& a, const base::CancellationToken&) {
  auto title = argument(a, "title");
  if (!title || base::text::is_blank(*title)) return missing("title");
  if (!d.shell) return unavailable("notifications");
  if (auto r = d.shell->notify(*title, argument(a, "body").value_or("")); !r) return ToolOutcome::error(r.error());
  return ToolOutcome::ok("The notification was shown.");
}

// Our bar holds the focus after the user asked or approved: the text goes to
// the window of another program the user was in last, or, when that one has
// closed, to the topmost one; it is brought forward first.
base::Result<std::optional<Foreign>> typing_target(const Desktop& d) {
  if (auto last = d.screen->last_active_foreign()) {
    auto windows = d.screen->windows();
    if (!windows) return std::unexpected(windows.error());
    auto it = std::find_if(windows->begin(), windows->end(), [&](const auto& w) { return w.id == *last; });
    if (it != windows->end()) return Foreign{*it, d.screen->window_title(*last).value_or("")};
  }
  auto windows = foreign_windows(d);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty()) return std::nullopt;
  return windows->front();
}

ToolOutcome insert_text(const Desktop& d, const json& a, const base::CancellationToken& token) {
  auto text = argument(a, "text");
  if (!text || text->empty()) return missing("text");
  if (!d.screen || !d.keys) return unavailable("typing into other programs");
  auto target = typing_target(d);
  if (!target) return ToolOutcome::error(target.error());
  if (!*target) return ToolOutcome::error("no window of another program is open to type into");
  if (auto r = d.screen->activate_window((*target)->info.id); !r) return ToolOutcome::error(r.error());
  if (auto r = d.keys->type_text(*text, token); !r) return ToolOutcome::error(r.error());
  return ToolOutcome::ok("Typed " + characters(*text) + " into \"" + (*target)->title + "\".");
}

ToolOutcome window_list(const Desktop& d, const json&, const base::CancellationToken&) {
  if (!d.screen) return unavailable("the window list");
  auto windows = foreign_windows(d);
  if (!windows) return ToolOutcome::error(windows.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& w : *windows) {
    auto process = window_process_name(*d.screen, w.info.id);
    list.push_back({{"title", w.title},
                    {"process", process ? nlohmann::ordered_json(*process) : nlohmann::ordered_json(nullptr)},
                    {"width", w.info.rect->width},
                    {"height", w.info.rect->height}});
  }
  return ToolOutcome::ok(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ToolOutcome screen_capture(const Desktop& d, const json&, const base::CancellationToken&) {
  auto frame = d.screen_frame ? d.screen_frame() : std::nullopt;
  if (!frame) return ToolOutcome::error("no screen frame was captured");
  return {"A screenshot of the screen is attached.", std::move(*frame), false};
}

struct Builtin {
  const char* name;
  ToolOutcome (*run)(const Desktop&, const json&, const base::CancellationToken&);
};
constexpr Builtin kBuiltins[] = {
    {"clipboard_read", clipboard_read}, {"clipboard_write", clipboard_write}, {"open_url", open_url},
    {"open_app", open_app},             {"notify", notify},                   {"insert_text", insert_text},
    {"window_list", window_list},       {"screen_capture", screen_capture},
};

}  // namespace

Desktop system_desktop(shell::Shell& shell) {
  sys::system_screen().follow_active_window();
  return {&shell, &sys::system_clipboard(), &sys::system_key_input(), &sys::system_screen(),
          &sys::system_app_launcher(), {}, static_cast<int>(getpid())};
}

const std::vector<llm::ToolDef>& descriptors() {
  static const std::vector<llm::ToolDef> defs = {
      {"clipboard_read", "Read the text on the user's clipboard.", no_arguments()},
      {"clipboard_write", "Put text on the user's clipboard, replacing what is there.",
       text_arguments({{"text", "The text to copy."}}, {"text"})},
      {"open_url", "Open an http or https link in the user's web browser.",
       text_arguments({{"url", "The address to open, starting with http:// or https://."}}, {"url"})},
      {"open_app", "Start an installed application by its desktop entry id or by its name as the menus show it.",
       text_arguments({{"app", "The application, e.g. \"org.gnome.Calculator\" or \"Calculator\"."}}, {"app"})},
      {"notify", "Show the user a desktop notification.",
       text_arguments({{"title", "The notification's headline."}, {"body", "More text below the headline."}},
                      {"title"})},
      {"insert_text",
       "Type text into the frontmost window of another program, as if the user typed it there.",
       text_arguments({{"text", "The text to type."}}, {"text"})},
      {"window_list",
       "List the open windows of other programs, topmost first, with their title, program and size in pixels.",
       no_arguments()},
      {"screen_capture", "Take a screenshot of the user's screen and look at it.", no_arguments()},
  };
  return defs;
}

bool is_builtin(std::string_view name) {
  return std::any_of(std::begin(kBuiltins), std::end(kBuiltins), [&](const Builtin& b) { return name == b.name; });
}

ToolOutcome run(const Desktop& desktop, std::string_view name, const llm::json& arguments,
                const base::CancellationToken& token) {
  for (const auto& b : kBuiltins) {
    if (name == b.name) return b.run(desktop, arguments.is_object() ? arguments : json::object(), token);
  }
  return ToolOutcome::error("unknown tool " + std::string(name));
}

base::Result<std::vector<sys::WindowInfo>> visible_windows(sys::Screen& screen) {
  auto windows = screen.windows();
  if (!windows) return std::unexpected(windows.error());
  std::vector<sys::WindowInfo> out;
  for (auto& w : *windows) {
    if (w.visible && w.rect && !w.tool_window) out.push_back(std::move(w));
  }
  return out;
}

base::Result<std::string> window_title(sys::Screen& screen, sys::WindowId window) { return screen.window_title(window); }

std::optional<std::string> window_process_name(sys::Screen& screen, sys::WindowId window) {
  return screen.window_process_name(window);
}

std::optional<std::string> refuse_url(std::string_view url) {
  std::string text = base::text::trim(url);
  auto colon = text.find(':');
  std::string scheme = base::text::ascii_lower(text.substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") return kOnlyWeb;
  auto parsed = net::parse_url(text);
  if (!parsed) return parsed.error();
  // The parser knows ws and wss too; a scheme it rewrote is no web link either.
  if (parsed->scheme != "http" && parsed->scheme != "https") return kOnlyWeb;
  return std::nullopt;
}

}  // namespace nelvo::tools::builtins
