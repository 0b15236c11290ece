#pragma once
// The process-wide hosted session, read under its read/write lock.
#include <string>
#include <vector>

namespace nelvo::platform {

struct HostedSession {
  std::string base_url;
  std::string token;
  std::string model;
  std::vector<std::string> answer_models;
  std::string account_key;
};

// A copy of the current session (signed out: every text empty).
HostedSession current_session();
void replace_session(HostedSession session);

}  // namespace nelvo::platform
