#include "commands/files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "commands/sessions.hpp"
#include "storage/sessions.hpp"

namespace nelvo::commands::files {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameChars = 80;

bool removed_char(char32_t c) { return c == U'/' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string path_text(const fs::path& p) { return base::text::decode_lossy(p.string()); }

base::Result<std::optional<std::string>> dialog(shell::Shell& shell, std::string_view suggested,
                                                std::string_view fallback, const char* filter, const char* ext) {
  return shell.save_dialog(shell::SaveDialogSpec{"", filter, {ext}, sanitize_suggested_name(suggested, fallback)});
}

template <class F>
base::Result<std::optional<std::string>> on_blocking_pool(F fn) {
  return base::spawn_blocking(std::move(fn)).join();
}

}  // namespace

std::string sanitize_suggested_name(std::string_view suggested, std::string_view fallback) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < suggested.size() && count < kMaxNameChars;) {
    size_t start = i;
    char32_t c = base::text::next_code_point(suggested, i);
    if (removed_char(c)) continue;
    kept.append(suggested.substr(start, i - start));
    ++count;
  }
  std::string trimmed = base::text::trim(kept);
  if (trimmed.empty()) return std::string(fallback);
  return trimmed;
}

base::Result<std::optional<std::string>> pick_and_write_text(shell::Shell& shell, std::string_view suggested,
                                                             std::string_view contents) {
  auto chosen = dialog(shell, suggested, "nelvo-export.md", "Markdown", "md");
  if (!chosen || !*chosen) return chosen;
  fs::path target(**chosen);
  std::error_code ec;
  // Writing through a link keeps the link; an existing file keeps its mode.
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // A temporary sibling renamed over the target: a failed write leaves the
  // chosen file as it was. A folder that takes no new file gets the file
  // written in place.
  if (auto r = base::replace_file(target, contents, mode); !r) return std::unexpected(r.error());
  return std::optional<std::string>(path_text(fs::path(**chosen)));
}

base::Result<std::optional<std::string>> pick_and_copy_audio(shell::Shell& shell, std::string_view suggested,
                                                             const fs::path& recording) {
  auto chosen = dialog(shell, suggested, "nelvo-export.wav", "WAV audio", "wav");
  if (!chosen || !*chosen) return chosen;
  fs::path dest(**chosen);
  std::error_code ec;
  auto resolved = fs::canonical(dest, ec);
  if (!ec) {
    if (resolved == recording) return base::err("Choose a different destination from the original recording");
  } else if (ec != std::errc::no_such_file_or_directory) {
    return base::err("Could not check the audio export destination");
  }
  if (!fs::copy_file(recording, dest, fs::copy_options::overwrite_existing, ec) || ec) {
    return base::err("Could not export audio recording");
  }
  return std::optional<std::string>(path_text(dest));
}

base::Result<std::optional<std::string>> save_text_file(shell::Shell& shell, std::string suggested,
                                                        std::string contents) {
  return on_blocking_pool([&shell, suggested = std::move(suggested), contents = std::move(contents)] {
    return pick_and_write_text(shell, suggested, contents);
  });
}

base::Result<std::optional<std::string>> save_audio_file(shell::Shell& shell, state::AppState& s, int64_t session_id,
                                                         std::string suggested) {
  auto stored = storage::session_audio_file(*s.db, session_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return base::err("No audio recording for this session");
  std::error_code ec;
  fs::path recording = fs::canonical(fs::path(**stored), ec);
  if (ec) return base::err(ec.message());
  fs::path audios = fs::canonical(s.account_dir / "audios", ec);
  if (ec) return base::err(ec.message());
  if (!sessions::lies_inside(recording, audios)) {
    return base::err("Audio recording is outside the Nelvo audio directory");
  }
  auto size = fs::file_size(recording, ec);
  if (ec) return base::err(ec.message());
  if (size <= 44) return base::err("This session has no recorded audio");
  return on_blocking_pool([&shell, suggested = std::move(suggested), recording] {
    return pick_and_copy_audio(shell, suggested, recording);
  });
}

}  // namespace nelvo::commands::files
