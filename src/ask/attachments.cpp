#include "ask/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "fmt/format.h"

namespace nelvo::ask {
namespace fs = std::filesystem;

base::Result<DecodedAttachment> decode_attachment(std::string_view name, std::string_view jpeg_base64) {
  if (jpeg_base64.size() > kMaxAttachmentBase64) return base::err(fmt::format("Attachment \"{}\" is too large", name));
  auto bytes = base::crypto::base64_decode(base::text::trim(jpeg_base64));
  if (!bytes) return base::err(fmt::format("Attachment \"{}\" isn't valid base64", name));
  if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
      static_cast<unsigned char>((*bytes)[1]) != 0xD8 || static_cast<unsigned char>((*bytes)[2]) != 0xFF) {
    return base::err(fmt::format("Attachment \"{}\" isn't a JPEG image", name));
  }
  return DecodedAttachment{std::string(name), std::move(*bytes)};
}

namespace attachments {
namespace {

constexpr const char* kChanged = "The session changed before its attachments could be saved";

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// A new file that nobody else can read, created exclusively so an existing
// file is never written through.
base::Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(os_error("create " + path.string(), errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::err(os_error("write " + path.string(), e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::err(os_error("flush " + path.string(), e));
  }
  return {};
}

base::Result<void> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::err(os_error("create " + folder.string(), errno));
  if (!fs::is_directory(folder, ec)) return base::err(folder.string() + " is not a folder");
  return {};
}

void remove_all(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

// The rows, under one hold of the database lock; nothing stays when a step fails.
base::Result<std::vector<history::MessageAttachment>> insert_rows(storage::Database& db, int64_t session_id,
                                                                  std::string_view token, int64_t message_id,
                                                                  const std::vector<DecodedAttachment>& shots,
                                                                  const std::vector<fs::path>& files) {
  auto conn = db.lock();
  auto tx = base::sqlite::Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  auto owner = conn->prepare(
      "SELECT 1 FROM sessions s JOIN messages m ON m.session_id = s.id\n"
      "             WHERE s.id = ?1 AND s.session_token = ?2 AND m.id = ?3");
  if (!owner) return std::unexpected(owner.error());
  owner->bind_all(session_id, token, message_id);
  auto found = owner->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::err(kChanged);
  std::vector<history::MessageAttachment> rows;
  for (size_t i = 0; i < shots.size(); ++i) {
    history::MessageAttachment row{0,
                                   message_id,
                                   shots[i].name,
                                   files[i].string(),
                                   "image/jpeg",
                                   static_cast<int64_t>(shots[i].jpeg.size()),
                                   static_cast<int64_t>(i)};
    if (auto r = conn->run("INSERT INTO message_attachments (message_id, name, path, mime, bytes, position)\n"
                           "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           row.message_id, row.name, row.path, row.mime, row.bytes, row.position);
        !r) {
      return std::unexpected(r.error());
    }
    row.id = conn->last_insert_rowid();
    rows.push_back(std::move(row));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return rows;
}

}  // namespace

base::Result<SavedAttachments> save_attachments(storage::Database& db, int64_t session_id,
                                                std::string_view session_token, int64_t message_id,
                                                const fs::path& folder, const std::vector<DecodedAttachment>& shots) {
  SavedAttachments out;
  if (shots.empty()) return out;
  if (auto r = ensure_folder(folder); !r) return std::unexpected(r.error());
  std::vector<fs::path> files;
  for (const auto& shot : shots) {
    fs::path file = folder / (base::crypto::random_hex(16) + ".jpg");
    if (auto r = write_new_file(file, shot.jpeg); !r) {
      remove_all(files);
      return std::unexpected(r.error());
    }
    files.push_back(std::move(file));
  }
  auto rows = insert_rows(db, session_id, session_token, message_id, shots, files);
  if (!rows) {
    remove_all(files);
    return std::unexpected(rows.error());
  }
  for (const auto& shot : shots) out.images.push_back(shot.jpeg);
  out.rows = std::move(*rows);
  return out;
}

base::Result<void> remove_message_files(storage::Database& db, int64_t session_id, std::string_view session_token,
                                        int64_t message_id, const fs::path& folder) {
  std::vector<std::string> paths;
  {
    auto conn = db.lock();
    auto check = conn->prepare("SELECT 1 FROM sessions WHERE id = ?1 AND session_token = ?2");
    if (!check) return std::unexpected(check.error());
    check->bind_all(session_id, session_token);
    auto found = check->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::err("The session changed before its attachments could be removed");
    auto stmt = conn->prepare(
        "SELECT a.path FROM message_attachments a JOIN messages m ON m.id = a.message_id\n"
        "             WHERE a.message_id = ?1 AND m.session_id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(message_id, session_id);
    auto rows = stmt->collect([](const base::sqlite::Statement& row) { return row.get<std::string>(0); });
    if (!rows) return std::unexpected(rows.error());
    paths = std::move(*rows);
  }
  std::string failure;
  for (const auto& p : paths) {
    if (!base::lies_inside(p, folder)) continue;
    std::error_code ec;
    if (!fs::remove(p, ec) && ec && failure.empty()) failure = "remove " + p + ": " + ec.message();
  }
  if (!failure.empty()) return base::err(failure);
  return {};
}

base::Result<std::string> read_stored_image(const fs::path& folder, const std::string& path) {
  if (!base::lies_inside(path, folder)) return base::err(path + " is not in the attachments folder");
  return base::read_file(path);
}

}  // namespace attachments
}  // namespace nelvo::ask
