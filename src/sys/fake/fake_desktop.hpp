#pragma once
// Scripted desktop services: a clipboard, typing, windows and desktop
// entries held in memory, recording what was asked of them.
#include <mutex>
#include <string>
#include <vector>

#include "sys/app_launcher.hpp"
#include "sys/clipboard.hpp"
#include "sys/key_input.hpp"
#include "sys/screen.hpp"

namespace nelvo::sys::fake {

class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> text;
  std::string fail;  // non-empty: every call fails with it

  base::Result<std::optional<std::string>> read_text() override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    return text;
  }
  base::Result<void> write_text(const std::string& t) override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    text = t;
    return {};
  }

 private:
  std::mutex m_;
};

class FakeKeyInput : public KeyInput {
 public:
  std::vector<std::string> typed;
  std::string fail;
  base::Result<void> type_text(std::string_view text) override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    typed.emplace_back(text);
    return {};
  }

 private:
  std::mutex m_;
};

struct FakeWindow {
  WindowInfo info;
  std::string title;
  std::optional<std::string> process;
  bool title_unreadable = false;
};

class FakeScreen : public Screen {
 public:
  std::vector<FakeWindow> windows_top_first;
  std::string fail;  // listing fails with it
  std::vector<WindowId> activated;
  std::vector<WindowId> refuse_activation;

  base::Result<std::vector<WindowInfo>> windows() override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    std::vector<WindowInfo> out;
    for (const auto& w : windows_top_first) out.push_back(w.info);
    return out;
  }
  base::Result<std::string> window_title(WindowId id) override {
    std::lock_guard lock(m_);
    const FakeWindow* w = find(id);
    if (!w || w->title_unreadable) return base::err("the window title could not be read: BadWindow");
    return w->title;
  }
  std::optional<std::string> window_process_name(WindowId id) override {
    std::lock_guard lock(m_);
    const FakeWindow* w = find(id);
    return w ? w->process : std::nullopt;
  }
  base::Result<void> activate_window(WindowId id) override {
    std::lock_guard lock(m_);
    for (WindowId r : refuse_activation) {
      if (r == id) return base::err("the window did not take the keyboard focus");
    }
    activated.push_back(id);
    return {};
  }

 private:
  const FakeWindow* find(WindowId id) const {
    for (const auto& w : windows_top_first) {
      if (w.info.id == id) return &w;
    }
    return nullptr;
  }
  std::mutex m_;
};

class FakeAppLauncher : public AppLauncher {
 public:
  std::vector<LaunchedApp> installed;
  std::vector<std::string> launched;
  base::Result<LaunchedApp> launch(std::string_view query) override {
    std::lock_guard lock(m_);
    for (const auto& app : installed) {
      if (app.id == query || app.id == std::string(query) + ".desktop" || app.name == query) {
        launched.push_back(app.id);
        return app;
      }
    }
    return base::err("no installed application is called \"" + std::string(query) + "\"");
  }

 private:
  std::mutex m_;
};

}  // namespace nelvo::sys::fake
