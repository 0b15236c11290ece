#include "listen/summary.hpp"

#include "base/text.hpp"

namespace nelvo::listen {

std::string clip_message(std::string_view message) {
  std::string out(message);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  if (out.size() > 240) out.resize(base::text::utf8_boundary(out, 240));
  return out;
}

}  // namespace nelvo::listen
