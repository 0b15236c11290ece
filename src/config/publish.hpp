#pragma once
// Saving and announcing the configuration. Every change follows one sequence:
//
//   std::unique_lock lock(config_mutex);
//   ...change the record...
//   auto saved = publisher.save(record, config_path(account_dir));
//   lock.unlock();
//   if (saved) publisher.announce(*saved);   // else report saved.error()
//
// Saves are numbered under the configuration lock, so numbers follow the
// order in which the file was written; announce drops a snapshot older than
// one already sent, so pages always end on the state the file holds.
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/result.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace nelvo::config {

// Sends "config:changed" with the record's JSON form to every window.
base::Result<void> emit_changed(shell::Shell& shell, const Config& config);

struct SavedConfig {
  uint64_t sequence = 0;
  Config snapshot;
};

class Publisher {
 public:
  explicit Publisher(shell::Shell& shell) : shell_(shell) {}

  // Call with the configuration lock held: saves and snapshots the record.
  // A failed save takes no number and yields nothing to announce.
  base::Result<SavedConfig> save(const Config& config, const std::filesystem::path& path);

  // Call with no configuration lock held. False when a newer save was already
  // announced (nothing sent) or the emission failed.
  bool announce(const SavedConfig& saved);

 private:
  shell::Shell& shell_;
  std::mutex sequence_mutex_;
  uint64_t next_sequence_ = 0;
  // Held across the emission so two announcements cannot cross; it guards
  // nothing else.
  std::mutex announce_mutex_;
  uint64_t announced_ = 0;
};

}  // namespace nelvo::config
