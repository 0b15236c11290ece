#pragma once
#include <mutex>
#include <vector>

#include "sys/message_box.hpp"

namespace nelvo::sys::fake {

class FakeMessageBox : public MessageBox {
 public:
  struct Shown {
    std::string title;
    std::string text;
    MessageIcon icon;
  };
  void show(const std::string& title, const std::string& text, MessageIcon icon) override {
    std::lock_guard lock(m_);
    shown_.push_back({title, text, icon});
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Shown> shown_;
};

}  // namespace nelvo::sys::fake
