#pragma once
// The program's 模型与语音 section, on the service's side: what it shows
// (each upstream and its state, the models and which read screenshots, what
// 自动选择 picks, the local Ollama, the recogniser, the files that did not
// load) and the changes it makes. Each change is checked, tested where it
// can be, kept in the section's own files and followed by the one reload.
// A key leaves the service only masked.
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

#include "account/ollama.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

class Service;

class SettingsView {
 public:
  using Json = nlohmann::ordered_json;
  explicit SettingsView(Service& service) : service_(service) {}

  // Asks every upstream how it is (a few seconds at most).
  Json overview(const base::CancellationToken& token);
  // {"action": ..., ...}: add_provider, remove_provider, ollama_url,
  // mark_vision, voice or add_whisper_model. Answers the new overview;
  // a refused change keeps everything as it was.
  base::Result<Json> change(const Json& change, const base::CancellationToken& token);
  // Pulls into the Ollama the service uses; once done, the new model is offered.
  base::Result<void> pull(const std::string& name, const std::function<void(const PullProgress&)>& on_progress,
                          const base::CancellationToken& token);

 private:
  Service& service_;
  std::mutex m_;  // one change at a time
};

}  // namespace nelvo::account
