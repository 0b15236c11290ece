#pragma once
#include "base/result.hpp"
#include <memory>

#include "platform/local_service.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::lib {

// The program: builds the real dependencies and runs; never returns. The
// entry point hands in the starter of the account service it carries.
[[noreturn]] void run(platform::LocalServiceStarter account_service = {});

// The account service the program carries: given before the shell runs;
// setup starts it for this start's local origins, the exit event stops it.
void use_account_service(platform::LocalServiceStarter starter);
void stop_account_service();

// The single-instance guard's name: one running program per user and data directory.
std::string instance_name();

// The process's one store of the shared state.
state::Managed& managed_state();

// The program's application context: identity, embedded pages, icon and grants.
std::shared_ptr<const shell::Context> app_context();

// The setup step the shell calls once its loop is ready.
base::Result<void> setup(shell::Shell& shell);

// The command dispatcher: matches the name and replies once.
void invoke_handler(shell::Shell& shell, shell::InvokeRequest request, shell::Reply reply);

}  // namespace nelvo::lib
