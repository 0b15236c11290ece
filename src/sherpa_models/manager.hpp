#pragma once
// The Sherpa store: its root, download client, one download slot and status,
// and the automatic fetch of the punctuation models.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sherpa_models/catalog.hpp"
#include "voice_models.hpp"

namespace nelvo::sherpa_models::manager {

inline constexpr uint8_t kNoModel = 255;

// The slot and what it keeps beside the download.
struct Slot {
  std::mutex mutex;
  std::optional<voice_models::ActiveDownload> active;
  // Punctuation models already fetched automatically in this run.
  std::vector<uint8_t> requested;
  // The speech model chosen in the configuration, as the last removal saw it.
  uint8_t selected = kNoModel;
};

struct SherpaModels {
  std::filesystem::path root;
  std::shared_ptr<const net::http::Client> client;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::shared_ptr<std::mutex> install_lock = std::make_shared<std::mutex>();
  // The store's copy of the catalogue (tests point its addresses at loopback servers).
  std::vector<catalog::SherpaModel> catalog = catalog::sherpa_catalog();
  voice_models::AppSlot app;
  std::mutex command_lock;  // held by a cancel for its whole run
};

// Deletes left-over ".tmp" files of the catalogue and builds the download
// client (15 s to connect, 60 s without data ends a read, no overall limit).
base::Result<std::shared_ptr<SherpaModels>> init_sherpa_models(const std::filesystem::path& account_dir);

// Every file of the entry is present as a file.
bool is_installed(const std::filesystem::path& root, const catalog::SherpaModel& entry);

void clear_finished_download(SherpaModels& store);
voice_models::ModelResult<> start_download(SherpaModels& store, uint8_t index);
// Cancels the active download and waits for its task.
void cancel_download(SherpaModels& store);
// Deletes the entry's folder (by its catalogue id) unless a download is active
// or it is `selected`; a missing folder counts as removed.
voice_models::ModelResult<> remove_model(SherpaModels& store, uint8_t index, uint8_t selected);

struct SherpaModelStatus {
  std::string id;
  std::string label;
  std::string description;
  uint64_t bytes = 0;
  catalog::SherpaModelKind kind = catalog::SherpaModelKind::Stt;
  bool installed = false;
};
struct SherpaStatus {
  std::vector<SherpaModelStatus> models;
  std::optional<voice_models::DownloadProgress> download;
};
SherpaStatus collect_status(SherpaModels& store);
voice_models::OrderedJson serialize_status(const SherpaStatus& status);

// Called by the speech-readiness refresh. With the provider "sherpa" and its
// speech model installed, starts the first missing punctuation model
// (punct-en before punct-zh) that was not fetched automatically before, and
// only while no download runs: at most one start per call, and a model is
// tried once per run unless its start was refused. Returns the index started.
std::optional<uint8_t> start_missing_punctuation(SherpaModels& store, std::string_view stt_provider,
                                                 std::string_view stt_model);

}  // namespace nelvo::sherpa_models::manager
