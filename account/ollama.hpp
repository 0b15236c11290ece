#pragma once
// The local Ollama as the settings section sees it: what it has installed,
// and pulling a model into it by name. Ollama's files are its own; the
// service only asks it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "llm/model_list.hpp"

namespace nelvo::account {

struct OllamaModel {
  std::string name;
  uint64_t size = 0;  // bytes on disk
};

// GET /api/tags; the transport's or Ollama's message when it does not answer.
base::Result<std::vector<OllamaModel>> ollama_models(const std::string& base_url, const llm::ListingLimits& limits,
                                                     const base::CancellationToken& token);

// A pull's progress: bytes done over the totals of the layers known so far,
// each layer counted by its digest at its latest (and largest) figures.
class PullProgress {
 public:
  // One NDJSON line's object; false when it adds nothing.
  bool take(const std::string& status, const std::string& digest, uint64_t total, uint64_t completed);
  const std::string& status() const { return status_; }
  uint64_t completed() const { return completed_; }
  uint64_t total() const { return total_; }
  // 0 to 1000; never smaller than before, even when a new layer's total arrives.
  int permille() const { return permille_; }

 private:
  struct Layer {
    uint64_t total = 0, completed = 0;
  };
  std::map<std::string, Layer> layers_;
  std::string status_;
  uint64_t completed_ = 0, total_ = 0;
  int permille_ = 0;
};

// POST /api/pull {"model", "name", "stream": true}, read line by line until
// "success". A cancel closes the connection. The error texts are the
// section's: a short lead-in, then Ollama's own words.
base::Result<void> pull_ollama_model(const std::string& base_url, const std::string& name,
                                     const std::function<void(const PullProgress&)>& on_progress,
                                     const base::CancellationToken& token);

// Ollama's names: letters, digits and "._-:/", at most 200 bytes.
bool valid_ollama_name(std::string_view name);

}  // namespace nelvo::account
