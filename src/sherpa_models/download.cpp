#include "sherpa_models/download.hpp"

namespace nelvo::sherpa_models::download {
namespace fs = std::filesystem;
using voice_models::ModelResult;

base::Result<void> emit_download_error(const voice_models::AppHandle& app, std::string_view event,
                                       std::string_view model, std::string_view text) {
  return voice_models::emit_to_all(app, event,
                                   voice_models::serialize_download_error({std::string(model), std::string(text)}));
}

void emit_progress(const std::optional<voice_models::AppHandle>& app, const voice_models::DownloadProgress& progress) {
  (void)voice_models::emit_to_all(app, "sherpa:download-progress", voice_models::serialize_download_progress(progress));
}

namespace {

ModelResult<> fetch_files(const Job& job) {
  // A file that cannot be verified fails the model before anything is fetched.
  for (const auto& file : job.entry.files) {
    if (!catalog::is_known_digest(file.sha256)) {
      return std::unexpected(voice_models::VoiceModelError{voice_models::VoiceModelError::Kind::VerificationFailed,
                                                           file.name + " has no known digest"});
    }
  }
  fs::path folder = job.root / job.entry.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto r = voice_models::download_failure(ec); !r) return r;
  const uint64_t total = job.entry.bytes();
  uint64_t done = 0;
  for (const auto& file : job.entry.files) {
    voice_models::FileTransfer transfer{file.url, folder / file.name, file.sha256,
                                        base::crypto::Hasher::Kind::Sha256, file.size};
    voice_models::TransferEvents events{
        [&](uint64_t received) { job.progress->set_received(done + received); },
        [&] { download::emit_progress(job.app, job.progress->snapshot()); },
        [&](uint64_t received) { download::emit_progress(job.app, {job.entry.id, done + received, total}); },
    };
    auto received = voice_models::transfer_file(*job.client, transfer, *job.install_lock, job.token, events);
    if (!received) return std::unexpected(received.error());
    done += *received;
  }
  download::emit_progress(job.app, {job.entry.id, done, done});
  return {};
}

}  // namespace

ModelResult<> run_download(const Job& job) {
  auto result = fetch_files(job);
  {
    std::lock_guard lock(job.slot->mutex);
    voice_models::release_if_own(job.slot->active, job.progress.get());
  }
  voice_models::finish_download(job.app, "sherpa:download-error", job.entry.id, result);
  return result;
}

}  // namespace nelvo::sherpa_models::download
