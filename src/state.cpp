#include "state.hpp"

#include "base/panic.hpp"

namespace nelvo::state {

const char* debug_name(Gate gate) { return gate == Gate::Main ? "Main" : "NeedsPermission"; }
const char* event_name(Gate gate) { return gate == Gate::Main ? "main" : "needs_permission"; }

bool Managed::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(m_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

AppState* Managed::try_get() const {
  std::lock_guard lock(m_);
  return state_.get();
}

std::shared_ptr<AppState> Managed::shared() const {
  std::lock_guard lock(m_);
  return state_;
}

AppState& Managed::get() const {
  AppState* s = try_get();
  if (!s) base::panic(std::string("state() called before manage() for ") + kAppStateType);
  return *s;
}

}  // namespace nelvo::state
