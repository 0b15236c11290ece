#pragma once
// The screenshots of a question: decoding what a page sends, storing them as
// files of the account's "attachments" folder with one row each, removing a
// message's files, and reading a stored one back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ask/history.hpp"
#include "base/result.hpp"
#include "storage/database.hpp"

namespace nelvo::ask {

// The longest Base64 text a screenshot may have.
inline constexpr size_t kMaxAttachmentBase64 = 33'554'440;

struct DecodedAttachment {
  std::string name;
  std::string jpeg;
};

// Checks the size, the trimmed Base64 and the JPEG start (FF D8 FF), in that order.
base::Result<DecodedAttachment> decode_attachment(std::string_view name, std::string_view jpeg_base64);

namespace attachments {

struct SavedAttachments {
  std::vector<std::string> images;  // the JPEG bytes, in the given order
  std::vector<history::MessageAttachment> rows;
};

// Writes each image to a new file of its own (generated name, mode 0600) in
// `folder`, then inserts the rows in one transaction that re-checks the
// session incarnation and that the message belongs to the session. On any
// failure the files written so far are removed again and nothing is stored.
base::Result<SavedAttachments> save_attachments(storage::Database& db, int64_t session_id,
                                                std::string_view session_token, int64_t message_id,
                                                const std::filesystem::path& folder,
                                                const std::vector<DecodedAttachment>& shots);

// After the incarnation check, deletes the files of the message's attachment
// rows that lie in `folder`.
base::Result<void> remove_message_files(storage::Database& db, int64_t session_id, std::string_view session_token,
                                        int64_t message_id, const std::filesystem::path& folder);

// The bytes of a stored attachment; only files inside `folder` are read.
base::Result<std::string> read_stored_image(const std::filesystem::path& folder, const std::string& path);

}  // namespace attachments
}  // namespace nelvo::ask
