#include "tools/builtins.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"
#include "support/window_manager.hpp"
#include "support/x_server.hpp"
#include "support/x_window.hpp"
#include "sys/fake/fake_desktop.hpp"
#include "sys/process.hpp"

namespace nelvo::tools::builtins {
namespace {

using llm::json;
namespace fs = std::filesystem;

struct Fakes {
  shell::headless::HeadlessShell shell;
  sys::fake::FakeClipboard clipboard;
  sys::fake::FakeKeyInput keys;
  sys::fake::FakeScreen screen;
  sys::fake::FakeAppLauncher apps;
  Desktop desktop{&shell, &clipboard, &keys, &screen, &apps, {}, 4242};

  ToolOutcome run(std::string_view name, json args = json::object()) { return builtins::run(desktop, name, args); }
};

sys::fake::FakeWindow window(sys::WindowId id, std::string title, std::optional<int> pid = 7, bool visible = true,
                             bool tool = false, std::optional<sys::WindowRect> rect = sys::WindowRect{0, 0, 800, 600}) {
  sys::fake::FakeWindow w;
  w.info = {id, visible, rect, tool, pid, std::nullopt};
  w.title = std::move(title);
  w.process = "app" + std::to_string(id);
  return w;
}

TEST(ToolsBuiltins, EightDeclarationsInOrderWithObjectSchemas) {
  std::vector<std::string> names;
  for (const auto& d : descriptors()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"clipboard_read", "clipboard_write", "open_url", "open_app", "notify",
                                             "insert_text", "window_list", "screen_capture"}));
  const json none = {{"type", "object"}, {"properties", json::object()}};
  struct Case {
    const char* name;
    std::vector<std::string> required;
  } cases[] = {{"clipboard_read", {}},  {"clipboard_write", {"text"}}, {"open_url", {"url"}},
               {"open_app", {"app"}},   {"notify", {"title"}},         {"insert_text", {"text"}},
               {"window_list", {}},     {"screen_capture", {}}};
  for (size_t i = 0; i < descriptors().size(); ++i) {
    const auto& d = descriptors()[i];
    EXPECT_FALSE(d.description.empty());
    if (cases[i].required.empty()) {
      EXPECT_EQ(d.parameters, none) << d.name;
      continue;
    }
    EXPECT_EQ(d.parameters["type"], "object");
    EXPECT_EQ(d.parameters["required"], json(cases[i].required)) << d.name;
    for (const auto& r : cases[i].required) EXPECT_EQ(d.parameters["properties"][r]["type"], "string");
  }
  EXPECT_TRUE(is_builtin("notify"));
  EXPECT_FALSE(is_builtin("mcp:fs:read"));
}

TEST(ToolsBuiltins, OpenUrlOnlyOpensWebLinks) {
  struct Case {
    const char* url;
    const char* opened;  // nothing: refused with `error`
    const char* error;
  } cases[] = {
      {"https://example.com", "https://example.com/", nullptr},
      {"  HTTP://Example.COM/a?b#c ", "http://example.com/a?b#c", nullptr},
      {"file:///etc/passwd", nullptr, "only http and https links can be opened"},
      {"javascript:alert(1)", nullptr, "only http and https links can be opened"},
      {"smb://server/share", nullptr, "only http and https links can be opened"},
      {"ws://example.com/socket", nullptr, "only http and https links can be opened"},
      {"example.com", nullptr, "only http and https links can be opened"},
      {"", nullptr, "only http and https links can be opened"},
  };
  for (const auto& c : cases) {
    Fakes f;
    auto out = f.run("open_url", {{"url", c.url}});
    if (c.opened) {
      EXPECT_FALSE(out.is_error) << c.url << ": " << out.content;
      EXPECT_EQ(f.shell.opened_urls(), std::vector<std::string>{c.opened});
    } else {
      EXPECT_TRUE(out.is_error) << c.url;
      EXPECT_EQ(out.content, c.error) << c.url;
      EXPECT_TRUE(f.shell.opened_urls().empty());
    }
  }
  // An http link that does not parse says why.
  Fakes f;
  auto broken = f.run("open_url", {{"url", "https://exa mple.com"}});
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(broken.content.starts_with("invalid URL")) << broken.content;
}

TEST(ToolsBuiltins, ClipboardNotifyAndAppsThroughTheirServices) {
  Fakes f;
  EXPECT_EQ(f.run("clipboard_read").content, "The clipboard holds no text.");
  EXPECT_EQ(f.run("clipboard_write", {{"text", "Grüße"}}).content, "Copied 5 characters to the clipboard.");
  EXPECT_EQ(f.run("clipboard_read").content, "Grüße");
  f.clipboard.fail = "the clipboard did not answer within 5 s";
  auto failed = f.run("clipboard_read");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "the clipboard did not answer within 5 s");

  EXPECT_FALSE(f.run("notify", {{"title", "Done"}, {"body", "All set"}}).is_error);
  EXPECT_EQ(f.shell.notifications(), (std::vector<std::pair<std::string, std::string>>{{"Done", "All set"}}));

  f.apps.installed = {{"org.example.Calc.desktop", "Calculator"}};
  EXPECT_EQ(f.run("open_app", {{"app", "Calculator"}}).content, "Started Calculator.");
  auto unknown = f.run("open_app", {{"app", "Nope"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.content, "no installed application is called \"Nope\"");
}

TEST(ToolsBuiltins, MissingArgumentsAndMissingServicesAreErrors) {
  Fakes f;
  struct Case {
    const char* tool;
    json args;
    const char* error;
  } cases[] = {
      {"clipboard_write", json::object(), "the argument \"text\" is required"},
      {"open_url", {{"url", 5}}, "the argument \"url\" is required"},
      {"open_app", json::object(), "the argument \"app\" is required"},
      {"notify", {{"title", "  "}}, "the argument \"title\" is required"},
      {"insert_text", {{"text", ""}}, "the argument \"text\" is required"},
      {"no_such_tool", json::object(), "unknown tool no_such_tool"},
  };
  for (const auto& c : cases) {
    auto out = f.run(c.tool, c.args);
    EXPECT_TRUE(out.is_error) << c.tool;
    EXPECT_EQ(out.content, c.error) << c.tool;
  }
  Desktop empty;
  auto none = builtins::run(empty, "clipboard_read", json::object());
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.content, "the clipboard is not available on this desktop");
}

TEST(ToolsBuiltins, WindowListShowsTitledWindowsOfOtherPrograms) {
  Fakes f;
  f.screen.windows_top_first = {
      window(1, "Our bar", 4242),                          // this process
      window(2, "Editor — notes.txt"),                     // listed
      window(3, ""),                                       // untitled
      window(4, "Tooltip", 7, true, true),                 // tool window
      window(5, "Minimised", 7, false),                    // not visible
      window(6, "No size", 7, true, false, std::nullopt),  // rectangle unreadable
      window(7, "Terminal", std::nullopt),                 // owner unknown: still another program
  };
  f.screen.windows_top_first[6].process.reset();
  auto visible = visible_windows(f.screen);
  ASSERT_TRUE(visible);
  std::vector<sys::WindowId> ids;
  for (const auto& w : *visible) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<sys::WindowId>{1, 2, 3, 7}));

  auto out = f.run("window_list");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.content,
            R"([{"title":"Editor — notes.txt","process":"app2","width":800,"height":600},)"
            R"({"title":"Terminal","process":null,"width":800,"height":600}])");

  f.screen.fail = "no X display (DISPLAY is not set)";
  auto failed = f.run("window_list");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "no X display (DISPLAY is not set)");
}

TEST(ToolsBuiltins, InsertTextGoesWhereTheUserWasElseToTheTopmostOtherProgram) {
  struct Case {
    std::optional<sys::WindowId> last;  // the window of another program active last
    sys::WindowId target;
    const char* typed;
  } cases[] = {
      {std::nullopt, 2, "Typed 9 characters into \"Editor\"."},  // not known: the topmost
      {3, 3, "Typed 9 characters into \"Browser\"."},            // though another is above it
      {9, 2, "Typed 9 characters into \"Editor\"."},             // closed since
  };
  for (const auto& c : cases) {
    Fakes f;
    f.screen.windows_top_first = {window(1, "Our bar", 4242), window(2, "Editor"), window(3, "Browser")};
    f.screen.last_foreign = c.last;
    auto out = f.run("insert_text", {{"text", "Grüße, 世界"}});
    EXPECT_FALSE(out.is_error) << out.content;
    EXPECT_EQ(out.content, c.typed);
    EXPECT_EQ(f.screen.activated, std::vector<sys::WindowId>{c.target});
    EXPECT_EQ(f.keys.typed, std::vector<std::string>{"Grüße, 世界"});
  }
}

TEST(ToolsBuiltins, InsertTextFailsWithoutATargetOrItsFocusAndWhenStopped) {
  Fakes f;
  f.screen.windows_top_first = {window(1, "Our bar", 4242), window(2, "Editor")};
  f.screen.refuse_activation = {2};
  auto refused = f.run("insert_text", {{"text", "x"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content, "the window did not take the keyboard focus");

  f.screen.refuse_activation.clear();
  base::CancellationToken stop;
  stop.cancel();
  auto stopped = builtins::run(f.desktop, "insert_text", {{"text", "x"}}, stop);
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.content, "the typing was stopped");
  EXPECT_TRUE(f.keys.typed.empty());

  f.screen.windows_top_first = {window(1, "Our bar", 4242)};
  auto alone = f.run("insert_text", {{"text", "x"}});
  EXPECT_TRUE(alone.is_error);
  EXPECT_EQ(alone.content, "no window of another program is open to type into");
}

TEST(ToolsBuiltins, ScreenCaptureNeedsAFrame) {
  Fakes f;
  auto none = f.run("screen_capture");
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.content, "no screen frame was captured");
  f.desktop.screen_frame = [] { return std::optional<std::string>("\xFF\xD8jpeg"); };
  auto shot = f.run("screen_capture");
  EXPECT_FALSE(shot.is_error);
  EXPECT_EQ(shot.image, "\xFF\xD8jpeg");
}

// On a desktop with a window manager: A has the focus, B is kept above it,
// then the bar (a window of this process) takes the focus. The text goes to
// A, where the user was, not to B on top.
TEST(ToolsInsertText, TypesIntoTheWindowTheUserLeftForTheBar) {
  testing::XServer x;
  ASSERT_FALSE(x.display().empty()) << x.error();
  testing::WindowManager wm;
  ASSERT_EQ(wm.error(), "");
  sys::Screen& screen = sys::system_screen();
  screen.follow_active_window();
  testing::ForeignWindow a("Editor A", 100, 100, 400, 300, 0x3366cc, true);
  testing::ForeignWindow b("Viewer B", 200, 150, 400, 300, 0xcc6633, true);
  ASSERT_NE(a.id(), 0u) << a.error();
  ASSERT_NE(b.id(), 0u) << b.error();
  const uint32_t bar = wm.open_own_window("bar");
  ASSERT_TRUE(wm.wait_for([&] { return wm.manages(a.id()) && wm.manages(b.id()) && wm.manages(bar); }));

  auto active = screen.activate_window(a.id());
  ASSERT_TRUE(active) << active.error();
  ASSERT_TRUE(wm.wait_for([&] { return screen.last_active_foreign() == a.id(); }));
  wm.keep_above(b.id());
  ASSERT_TRUE(wm.wait_for([&] {
    auto windows = screen.windows();
    return windows && !windows->empty() && windows->front().id == b.id();
  }));
  active = screen.activate_window(bar);
  ASSERT_TRUE(active) << active.error();

  Desktop desktop{nullptr, nullptr, &sys::system_key_input(), &screen, nullptr, {}, static_cast<int>(getpid())};
  auto out = builtins::run(desktop, "insert_text", {{"text", "hello"}});
  EXPECT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(out.content, "Typed 5 characters into \"Editor A\".");
  EXPECT_EQ(a.typed(5), "hello");
}

// GLib reads XDG_DATA_HOME once per process, so the launch runs in a child
// of this test binary started with the stub's desktop entry in its data folder.
TEST(ToolsOpenApp, RunsTheDesktopEntryNamedByIdOrName) {
  testing::TempDir data;
  fs::create_directories(fs::path(data.path()) / "applications");
  const std::string fifo = (fs::path(data.path()) / "ran").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(fs::path(data.path()) / "applications" / "org.orlendo.Stub.desktop")
      << "[Desktop Entry]\nType=Application\nName=Orlendo Stub App\nExec=" << NELVO_SOURCE_DIR
      << "/tests/support/bin/app-stub " << fifo << " %U\n";

  for (const char* query : {"org.orlendo.Stub", "orlendo stub app"}) {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    sys::ProcessSpec spec;
    spec.program = "/proc/self/exe";
    spec.args = {"--gtest_filter=ToolsOpenAppChild.Launch"};
    spec.env = {{"XDG_DATA_HOME", data.path()}, {"XDG_DATA_DIRS", data.path()}, {"NELVO_OPEN_APP", query}};
    spec.stdout_mode = spec.stderr_mode = sys::Stdio::Pipe;
    auto child = sys::Process::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    auto out = sys::collect(*child, std::chrono::seconds(60));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->exit.status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("Started Orlendo Stub App."), std::string::npos) << out->out;
    // The stub writes one line into the pipe when it runs.
    pollfd fd{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 20000), 1) << query;
    char buf[16] = {};
    EXPECT_GT(::read(reader, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), "ran\n");
    ::close(reader);
  }
}

TEST(ToolsOpenAppChild, Launch) {
  const char* query = std::getenv("NELVO_OPEN_APP");
  if (!query) GTEST_SKIP() << "runs only as the child of ToolsOpenApp";
  Desktop desktop;
  desktop.apps = &sys::system_app_launcher();
  auto out = builtins::run(desktop, "open_app", {{"app", query}});
  std::printf("%s\n", out.content.c_str());
  EXPECT_FALSE(out.is_error);
}

}  // namespace
}  // namespace nelvo::tools::builtins
