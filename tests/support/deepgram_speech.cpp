#include "support/deepgram_speech.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

namespace nelvo::testing {

void DeepgramSpeech::serve(WsSession& s) const {
  if (!s.accept()) return;
  uint64_t quiet = 0;
  bool loud = false, interim_sent = false;
  auto send = [&](const std::string& text, bool final) {
    s.send_text(nlohmann::json{{"type", "Results"},
                               {"channel", {{"alternatives", {{{"transcript", text}}}}}},
                               {"start", 0.0},
                               {"is_final", final}}
                    .dump());
  };
  while (auto f = s.read()) {
    if (f->kind != WsFrame::Kind::Binary || f->data.size() < 2) continue;
    double sum = 0;
    const size_t n = f->data.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      auto v = static_cast<int16_t>(static_cast<uint8_t>(f->data[2 * i]) |
                                    static_cast<uint8_t>(f->data[2 * i + 1]) << 8);
      sum += static_cast<double>(v) * v;
    }
    if (std::sqrt(sum / static_cast<double>(n)) > 600) {
      loud = true;
      quiet = 0;
      if (!std::exchange(interim_sent, true)) send(interim, false);
    } else if (loud && (quiet += n) >= 8000) {
      loud = false;
      send(final_text, true);
    }
  }
}

}  // namespace nelvo::testing
