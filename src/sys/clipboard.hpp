#pragma once
// The desktop's clipboard (the CLIPBOARD selection), as text.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace nelvo::sys {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nothing when it holds none.
  virtual base::Result<std::optional<std::string>> read_text() = 0;
  virtual base::Result<void> write_text(const std::string& text) = 0;
};

// GTK's clipboard, driven on the thread that runs the GTK main loop; each
// call waits at most 5 s for it. Never call from that thread's own callbacks.
Clipboard& system_clipboard();

}  // namespace nelvo::sys
