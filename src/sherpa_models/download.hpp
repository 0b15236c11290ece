#pragma once
// The Sherpa download task: every file of one entry, in catalogue order.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "sherpa_models/catalog.hpp"
#include "sherpa_models/manager.hpp"
#include "voice_models.hpp"

namespace nelvo::sherpa_models::download {

// Sends {"model", "message"} as `event` to every window (both stores' error events).
base::Result<void> emit_download_error(const voice_models::AppHandle& app, std::string_view event,
                                       std::string_view model, std::string_view text);
// "sherpa:download-progress" to every window; nothing without a handle.
void emit_progress(const std::optional<voice_models::AppHandle>& app, const voice_models::DownloadProgress& progress);

struct Job {
  catalog::SherpaModel entry;
  std::filesystem::path root;
  std::shared_ptr<const net::http::Client> client;
  std::optional<voice_models::AppHandle> app;
  std::shared_ptr<std::mutex> install_lock;
  base::CancellationToken token;
  std::shared_ptr<voice_models::SharedProgress> progress;
  std::shared_ptr<manager::Slot> slot;
};

// Fetches every file again (nothing is skipped); a failure keeps the files
// already installed. Empties the slot while it still holds this job's record,
// then refreshes the readiness or sends "sherpa:download-error".
voice_models::ModelResult<> run_download(const Job& job);

}  // namespace nelvo::sherpa_models::download
