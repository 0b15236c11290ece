#pragma once
// The configuration sections the provider layer reads are the configuration
// record's own types; callers copy them out of the record they hold under its lock.
#include "config/config.hpp"

namespace nelvo::llm {

using config::AgentEntry;
using config::AgentPrefs;
using config::CompatPrefs;
using config::CompatProfile;
using config::TextMap;

// The active connection profile, when `active_profile_id` names one.
const CompatProfile* active_profile(const CompatPrefs& compat);

}  // namespace nelvo::llm
