#pragma once
// Native message box with a single OK button; returns when dismissed.
#include <string>

namespace nelvo::sys {

enum class MessageIcon { Info, Warning, Error };

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  virtual void show(const std::string& title, const std::string& text, MessageIcon icon) = 0;
};

// A GTK dialog; without a display the text goes to standard error and nothing waits.
MessageBox& system_message_box();

}  // namespace nelvo::sys
