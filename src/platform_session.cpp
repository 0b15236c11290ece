#include "platform_session.hpp"

#include <mutex>
#include <shared_mutex>

namespace nelvo::platform {
namespace {
std::shared_mutex g_lock;
HostedSession& slot() {
  static HostedSession* s = new HostedSession();
  return *s;
}
}  // namespace

HostedSession current_session() {
  std::shared_lock lock(g_lock);
  return slot();
}

void replace_session(HostedSession session) {
  std::unique_lock lock(g_lock);
  slot() = std::move(session);
}

}  // namespace nelvo::platform
