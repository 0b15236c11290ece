#pragma once
// The hosted session: one current value per process behind a read/write lock,
// read at start-up from the protected "platform-session.bin" and replaced (file
// first, memory second) by every store.
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"

namespace nelvo::platform {

struct Session {
  std::string base_url;
  std::string token;  // empty: signed out
  std::string model;
  std::map<std::string, std::string> answer_models;  // workflow -> model id
  std::string account_key;
  bool operator==(const Session&) const = default;
};

inline constexpr const char* kSessionFile = "platform-session.bin";

// Compact JSON, keys in the order base_url, token, model, answer_models, account_key.
base::Result<std::string> session_to_json(const Session& session);
// Lenient on key order, unknown keys and surrounding whitespace; rejects a
// duplicate key, a non-string value (null included) and trailing text.
base::Result<Session> session_from_json(std::string_view text);

enum class Transform { Protect, Unprotect };
// Protection of the session bytes for the current user, with the user-facing texts.
base::Result<std::string> dpapi_transform(sys::DataProtection& protection, std::string_view bytes, Transform direction);

// Where the session file lives and what seals it.
struct SessionBackend {
  const sys::KnownFolders& folders;
  sys::DataProtection& protection;
};

// The stored session; empty when absent or unreadable. May block on the
// keyring, so never on the main thread while the loop runs.
Session read_stored_session(const SessionBackend& backend);

// A full copy of the current session (empty until start-up or a store sets it).
Session current_session();
// Swaps the in-memory session without touching the file (tests, and callers
// that have stored the file themselves).
void replace_session(Session session);
// Writes the protected file, then swaps the record in; on failure nothing changes.
base::Result<void> store_session(const SessionBackend& backend, Session session);

}  // namespace nelvo::platform
