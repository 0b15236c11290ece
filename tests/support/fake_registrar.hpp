#pragma once
// A shortcut registrar that records every call and fails on demand.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hotkey.hpp"

namespace nelvo::testing {

class FakeRegistrar : public hotkey::Registrar {
 public:
  void fresh_context() override {
    std::lock_guard lock(m_);
    calls_.push_back("context");
  }
  base::Result<void> register_binding(const hotkey::Binding& binding) override {
    std::lock_guard lock(m_);
    calls_.push_back("register " + binding.shortcut.text);
    if (failing_.contains(binding.shortcut.text)) {
      if (on_failure) on_failure();
      return base::err("shortcut " + binding.shortcut.text + " is taken");
    }
    registered_.insert(binding.shortcut.text);
    return {};
  }
  base::Result<void> unregister(const hotkey::Shortcut& shortcut) override {
    std::lock_guard lock(m_);
    calls_.push_back("unregister " + shortcut.text);
    registered_.erase(shortcut.text);
    if (failing_unregister_) return base::err("unregister refused");
    return {};
  }

  // Registration of this normalised accelerator fails while set.
  void fail(const std::string& text, bool on = true) {
    std::lock_guard lock(m_);
    if (on) {
      failing_.insert(text);
    } else {
      failing_.erase(text);
    }
  }
  void fail_unregister(bool on) {
    std::lock_guard lock(m_);
    failing_unregister_ = on;
  }
  // Runs (with the registrar's lock held) when a registration fails.
  std::function<void()> on_failure;

  std::set<std::string> registered() const {
    std::lock_guard lock(m_);
    return registered_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> failing_;
  bool failing_unregister_ = false;
  std::set<std::string> registered_;
  std::vector<std::string> calls_;
};

}  // namespace nelvo::testing
