#include "account/speech/factory.hpp"

#include "account/speech/pocketsphinx.hpp"
#include "account/speech/upstream.hpp"
#include "account/speech/whisper.hpp"

namespace nelvo::account::speech {

base::Result<std::shared_ptr<Recognizer>> make_recognizer(const SpeechSettings& settings) {
  const std::string& name = settings.recognizer;
  if (name == "none") return std::shared_ptr<Recognizer>();
  if (name == "volcengine") {
    if (!settings.volcengine_key) return base::err("[speech] recognizer \"volcengine\" needs its key in keys.toml (volcengine)");
    return volcengine_recognizer(settings);
  }
  if (name == "deepgram") {
    if (!settings.deepgram_key) {
      return base::err("[speech] recognizer \"deepgram\" needs its key in keys.toml (deepgram) or DEEPGRAM_API_KEY");
    }
    return deepgram_recognizer(settings);
  }
  if (name == "whisper") return make_whisper(settings);
  if (name == "pocketsphinx") {
    auto made = make_pocketsphinx();
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<Recognizer>(std::move(*made));
  }
  return base::err("unknown speech recogniser: " + name);
}

}  // namespace nelvo::account::speech
