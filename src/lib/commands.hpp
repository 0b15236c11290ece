#pragma once
// The command table and the dispatcher: name matching, argument decoding,
// synchronous bodies at once and asynchronous ones as tasks, one reply.
#include <span>
#include <string_view>

#include "lib/args.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::lib {

enum class Mode { Sync, Async };

// How a command treats a gate that is not Main.
enum class GateRule {
  None,
  Dropped,    // does nothing, logs the text
  Refused,    // fails with the text
  Ignored,    // does nothing, no log line
  DroppedIf,  // dropped in some cases only; the body decides
  RefusedIf,  // refused in some cases only; the body decides
};

struct CommandContext;
using Entry = base::Result<Json> (*)(CommandContext&);

struct CommandRow {
  std::string_view name;
  Mode mode;
  GateRule gate;
  std::string_view gate_text;
  std::string_view log_target;
  Entry entry;  // null until the owning module lands: the name is then not found
};

struct CommandContext {
  shell::Shell& shell;
  state::Managed& managed;
  const CommandRow& row;
  const shell::InvokeRequest& request;
  Args args;
  // Fired at exit: a command's long waits end on it.
  base::CancellationToken token = managed.shell_work().token();

  // The shared state, or the failure of a command that arrived before setup.
  base::Result<state::AppState*> state() const;
  // Nothing while the gate is Main; otherwise the reply of the gated command
  // (`nothing` when dropped or ignored, the refusal text when refused).
  std::optional<base::Result<Json>> gated(state::AppState& s, Json nothing = nullptr) const;
};

// Every command of the table, built or not.
std::span<const CommandRow> command_table();

// The row of a name: exact bytes, no trimming; lengths no name has are
// refused before any comparison.
const CommandRow* find_command(std::string_view name);

// Handles one page call and sends exactly one reply. An asynchronous
// command's task counts in the shell's work, which exit waits for; once that
// has closed, the call fails at once.
void dispatch(shell::Shell& shell, state::Managed& managed, shell::InvokeRequest request, shell::Reply reply);

}  // namespace nelvo::lib
