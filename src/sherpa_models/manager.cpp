#include "sherpa_models/manager.hpp"

#include <algorithm>

#include "sherpa_models/download.hpp"

namespace nelvo::sherpa_models::manager {
namespace fs = std::filesystem;
using voice_models::ModelResult;
using voice_models::VoiceModelError;

base::Result<std::shared_ptr<SherpaModels>> init_sherpa_models(const fs::path& account_dir) {
  auto store = std::make_shared<SherpaModels>();
  store->root = catalog::models_dir(account_dir);
  for (const auto& entry : store->catalog) {
    for (const auto& file : entry.files)
      voice_models::delete_leftover_temp(store->root / entry.id / (file.name + ".tmp"));
  }
  net::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // The largest file takes minutes: a stalled read ends, a long transfer does not.
  options.read_idle_timeout = std::chrono::seconds(60);
  options.follow_redirects = true;  // the model host redirects every file
  auto client = net::http::Client::create(std::move(options));
  if (!client) return base::err("download HTTP client: " + net::http::error_text(client.error()));
  store->client = *client;
  return store;
}

bool is_installed(const fs::path& root, const catalog::SherpaModel& entry) {
  return std::all_of(entry.files.begin(), entry.files.end(),
                     [&](const auto& file) { return voice_models::is_file(root / entry.id / file.name); });
}

void clear_finished_download(SherpaModels& store) {
  std::lock_guard lock(store.slot->mutex);
  voice_models::forget_finished(store.slot->active);
}

ModelResult<> start_download(SherpaModels& store, uint8_t index) {
  clear_finished_download(store);
  std::lock_guard lock(store.slot->mutex);
  if (store.slot->active) return std::unexpected(VoiceModelError{VoiceModelError::Kind::AlreadyActive, ""});
  const auto& entry = store.catalog.at(index);
  base::CancellationToken token;
  auto progress = std::make_shared<voice_models::SharedProgress>(voice_models::DownloadProgress{entry.id, 0, entry.bytes()});
  download::Job job{entry, store.root, store.client, store.app.get(), store.install_lock, token, progress, store.slot};
  auto task = base::spawn([job = std::move(job)] { (void)download::run_download(job); });
  store.slot->active = voice_models::ActiveDownload{token, progress, std::move(task)};
  return {};
}

void cancel_download(SherpaModels& store) {
  voice_models::cancel_and_wait(store.command_lock, store.slot->mutex, store.slot->active);
}

ModelResult<> remove_model(SherpaModels& store, uint8_t index, uint8_t selected) {
  {
    std::lock_guard lock(store.slot->mutex);
    store.slot->selected = selected;
  }
  clear_finished_download(store);
  {
    std::lock_guard lock(store.slot->mutex);
    if (store.slot->active) return std::unexpected(VoiceModelError{VoiceModelError::Kind::AlreadyActive, ""});
    if (store.slot->selected == index) return std::unexpected(VoiceModelError{VoiceModelError::Kind::CannotRemove, ""});
  }
  // The catalogue's id names the folder, never the caller's spelling of it.
  std::error_code ec;
  fs::remove_all(store.root / store.catalog.at(index).id, ec);
  return voice_models::download_failure(ec);
}

SherpaStatus collect_status(SherpaModels& store) {
  SherpaStatus status;
  {
    std::lock_guard lock(store.slot->mutex);
    voice_models::forget_finished(store.slot->active);
    if (store.slot->active) status.download = store.slot->active->progress->snapshot();
  }
  for (const auto& entry : store.catalog) {
    status.models.push_back(
        {entry.id, entry.label, entry.description, entry.bytes(), entry.kind, is_installed(store.root, entry)});
  }
  return status;
}

voice_models::OrderedJson serialize_status(const SherpaStatus& status) {
  using voice_models::OrderedJson;
  OrderedJson models = OrderedJson::array();
  for (const auto& m : status.models) {
    OrderedJson item = OrderedJson::object();
    item["id"] = m.id;
    item["label"] = m.label;
    item["description"] = m.description;
    item["bytes"] = m.bytes;
    item["kind"] = catalog::kind_name(m.kind);
    item["installed"] = m.installed;
    models.push_back(std::move(item));
  }
  OrderedJson j = OrderedJson::object();
  j["models"] = std::move(models);
  j["download"] = status.download ? voice_models::serialize_download_progress(*status.download) : OrderedJson(nullptr);
  return j;
}

std::optional<uint8_t> start_missing_punctuation(SherpaModels& store, std::string_view stt_provider,
                                                 std::string_view stt_model) {
  if (stt_provider != "sherpa") return std::nullopt;
  const auto* stt = catalog::find_stt_model(stt_model);
  if (!stt || !is_installed(store.root, store.catalog.at(stt->index))) return std::nullopt;
  clear_finished_download(store);
  std::vector<uint8_t> missing;
  for (const auto& entry : store.catalog) {
    if (entry.kind == catalog::SherpaModelKind::Punctuation && !is_installed(store.root, entry))
      missing.push_back(entry.index);
  }
  std::optional<uint8_t> chosen;
  {
    std::lock_guard lock(store.slot->mutex);
    if (store.slot->active) return std::nullopt;
    auto& requested = store.slot->requested;
    for (uint8_t index : missing) {
      if (std::find(requested.begin(), requested.end(), index) != requested.end()) continue;
      requested.push_back(index);
      chosen = index;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  if (!start_download(store, *chosen)) {
    std::lock_guard lock(store.slot->mutex);
    auto& requested = store.slot->requested;
    requested.erase(std::remove(requested.begin(), requested.end(), *chosen), requested.end());
    return std::nullopt;
  }
  return chosen;
}

}  // namespace nelvo::sherpa_models::manager
