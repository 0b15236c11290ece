#pragma once
// The real GTK shell and the embedded pages under Xvfb, with a scripted native
// side: the commands the pages call answer from a table the test fills, every
// call is recorded, and events are sent as the native side would send them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/child.hpp"

namespace nelvo::testing {

// A window of the test: its label, size, and page ("index.html?view=" + label
// unless given); one that waits is built hidden, its page loading when it shows.
struct PageWindow {
  std::string label;
  int width;
  int height;
  std::string url = "";
  bool waits = false;
};

class ScriptedPages : public ::testing::Test {
 protected:
  using Json = shell::Json;
  using Answer = std::function<base::Result<Json>(const shell::InvokeRequest&)>;
  // Answers whenever it likes, on any thread (a dialog, a slow service).
  using Later = std::function<void(const shell::InvokeRequest&, shell::Reply)>;
  static constexpr auto kWait = std::chrono::seconds(20);

  void SetUp() override;
  void TearDown() override;

  // Called before the shell is made, for environment a test needs first.
  virtual void before_shell() {}

  void answer(const std::string& command, Json value);
  void answer(const std::string& command, Answer fn);
  void answer_later(const std::string& command, Later fn);

  // Opens the windows side by side, runs `drive` on another thread and ends the loop after it.
  void run(const std::vector<PageWindow>& windows, const std::function<void()>& drive);

  Json script(const std::string& label, const std::string& body);
  // Waits in the page until the expression holds; false when it never does.
  bool wait_for(const std::string& label, const std::string& expression);
  std::optional<shell::InvokeRequest> next_call(const std::string& command,
                                                std::chrono::milliseconds timeout = kWait);
  // The next call `wanted` accepts; the calls before it are passed over.
  std::optional<shell::InvokeRequest> next_call(const std::function<bool(const shell::InvokeRequest&)>& wanted,
                                                std::chrono::milliseconds timeout = kWait);
  std::vector<shell::InvokeRequest> calls_of(const std::string& command);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);

  // The screen point at the centre of the first element matching `selector`.
  std::pair<int, int> centre_of(const std::string& label, const std::string& selector);
  void click_on(const std::string& label, const std::string& selector);

  // Addresses the system opener was asked to open (a URL handler stub logs
  // them), once at least `at_least` have arrived or 10 s have passed.
  std::vector<std::string> opened_urls(size_t at_least = 1);

  std::unique_ptr<shell::gtk::GtkShell> shell;
  std::unique_ptr<TempDir> dir;

 private:
  std::vector<std::string> logged_urls();
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::mutex m_;
  std::map<std::string, Later> answers_;
  std::vector<shell::InvokeRequest> calls_;
  std::unique_ptr<base::Sender<shell::InvokeRequest>> calls_tx_;
  std::unique_ptr<base::Receiver<shell::InvokeRequest>> calls_rx_;
};

// The configuration the pages read, as config_get answers it.
shell::Json page_config(const std::string& appearance = "auto", const std::string& accent = "#3a7294");

}  // namespace nelvo::testing
