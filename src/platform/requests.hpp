#pragma once
// platform_request: the account requests, sign-out, the model choices and the
// update-prompt claims.
#include <optional>
#include <string>

#include "platform/host.hpp"
#include "platform/update_prompt.hpp"

namespace nelvo::platform {

// The hosted chat model: checked against the catalogue, written into the
// account's configuration (hosted preset) and the session. Takes the operation lock.
base::Result<void> select_model(Host& host, const std::string& model);

// Whether `model` is offered for `workflow` ("written" or "interview"); an empty model is automatic.
base::Result<void> check_answer_model(const Json& catalogue, const std::string& workflow, const std::string& model);

// `label` is the calling window's; "logout" never answers.
Answer platform_request(Host& host, UpdatePromptState& prompts, const std::string& label, const std::string& action,
                        const std::optional<Json>& payload, const std::optional<std::string>& key);

}  // namespace nelvo::platform
