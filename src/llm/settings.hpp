#pragma once
// The configuration values the provider layer reads, in the shape of the
// configuration record's `compat` and `agents` sections. Callers copy them out
// of the record they hold under its lock.
#include <map>
#include <string>
#include <vector>

namespace nelvo::llm {

using TextMap = std::map<std::string, std::string>;

struct CompatProfile {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_mode = "auto";
  std::string model;
  std::vector<std::string> models;
  TextMap endpoints;        // protocol name or "models" -> URL
  TextMap headers;          // header name -> value
  TextMap model_protocols;  // model id -> protocol
};

struct CompatPrefs {
  std::string name;
  std::string base_url;
  std::string api_mode = "auto";
  std::vector<CompatProfile> profiles;
  std::string active_profile_id;
};

struct AgentEntry {
  std::string command;
  std::string workdir;
  std::vector<std::string> extra_args;
  bool operator==(const AgentEntry&) const = default;
};

struct AgentPrefs {
  std::string workdir;
  std::map<std::string, AgentEntry> entries;  // agent id -> entry
};

// The active connection profile, when `active_profile_id` names one.
const CompatProfile* active_profile(const CompatPrefs& compat);

}  // namespace nelvo::llm
