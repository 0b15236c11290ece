#pragma once
// Scripted desktop services: a clipboard, typing, the screen and desktop
// entries held in memory, recording what was asked of them.
#include <mutex>
#include <string>
#include <vector>

#include "sys/app_launcher.hpp"
#include "sys/clipboard.hpp"
#include "sys/key_input.hpp"
#include "sys/fake/fake_screen.hpp"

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
  base::Result<void> type_text(std::string_view text, const base::CancellationToken& token) override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    if (token.is_cancelled()) return base::err(kTypingStopped);
    typed.emplace_back(text);
    return {};
  }

 private:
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
