#pragma once
// Image description: a vision model turns screenshots into text for a chat
// model that refuses images.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "llm/factory.hpp"
#include "llm/mod.hpp"

namespace nelvo::screen_read {

struct ImageDescriber {
  std::string provider_id;
  std::string model;
  std::shared_ptr<llm::ChatProvider> provider;
};

// The describer of `vision.provider` ("openai", "gemini", "openrouter" or
// "compatible") with its model from `vision.models`, else the provider's
// default; nothing for any other provider. The caller holds the
// configuration and key-store locks.
std::optional<ImageDescriber> describer_from_config(const config::Config& config, const config::TextMap& keystore,
                                                    const llm::PublicBases& bases = {});

// One text describing the images in order; the error is the model's.
base::Result<std::string> describe_images(const ImageDescriber& describer, const std::vector<std::string>& images,
                                          const base::CancellationToken& token);

}  // namespace nelvo::screen_read
