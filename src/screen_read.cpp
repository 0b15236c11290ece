#include "screen_read.hpp"

#include "llm/kinds.hpp"

namespace nelvo::screen_read {
namespace {

constexpr const char* kPrompt =
    "Describe these screenshots for someone who cannot see them. Copy every piece of visible text verbatim, "
    "keeping its structure (code, tables, lists, dialogs), and say briefly what each part of the screen shows. "
    "Describe, do not answer or comment. When there are several images, describe them in order as Image 1, "
    "Image 2 and so on.";

std::string default_model(const config::Config& config, const std::string& id) {
  if (id == "openai") return "gpt-4o-mini";
  if (id == "gemini") return "gemini-2.5-flash";
  if (id == "openrouter") return "google/gemini-2.0-flash-001";
  // The user's own connection has no built-in vision model: its chat model serves.
  return llm::provider_model(config.providers.models, "compatible");
}

}  // namespace

std::optional<ImageDescriber> describer_from_config(const config::Config& config, const config::TextMap& keystore,
                                                    const llm::PublicBases& bases) {
  const std::string& id = config.vision.provider;
  if (id != "openai" && id != "gemini" && id != "openrouter" && id != "compatible") return std::nullopt;
  auto entry = config.vision.models.find(id);
  std::string model = entry != config.vision.models.end() && !entry->second.empty() ? entry->second
                                                                                     : default_model(config, id);
  const auto kind = llm::parse_provider_kind(id);
  auto key = llm::provider_key(keystore, kind == llm::ProviderKind::Compatible
                                             ? llm::active_connection_key_id(config.compat)
                                             : std::string(llm::provider_id(kind)));
  auto provider = llm::http_provider_factory(config.compat, kind, key, model, bases);
  if (!provider) return std::nullopt;
  return ImageDescriber{id, std::move(model), std::shared_ptr<llm::ChatProvider>(std::move(*provider))};
}

base::Result<std::string> describe_images(const ImageDescriber& describer, const std::vector<std::string>& images,
                                          const base::CancellationToken& token) {
  llm::ChatMessage question{llm::ChatRole::User, {llm::TextPart{kPrompt}}};
  for (const auto& image : images) question.content.push_back(llm::ImagePart{image});
  auto reply = describer.provider->stream_chat({question}, {}, [](std::string_view) {}, token);
  if (!reply) return base::err(llm::error_text(reply.error()));
  if (reply->text.empty()) return base::err("the image model gave no description");
  return reply->text;
}

}  // namespace nelvo::screen_read
