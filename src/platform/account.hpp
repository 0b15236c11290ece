#pragma once
// Account status, sign-in, the public account actions and session resume.
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "platform/host.hpp"
#include "platform/session.hpp"

namespace nelvo::platform {

// First 32 hexadecimal digits of SHA-256(base "\n" lowercased id); the id must
// be 32 ASCII hexadecimal digits, else "账号返回无效".
base::Result<std::string> derive_account_key(std::string_view base_url, std::string_view account_id);

// {base_url, logged_in, model, answer_models} of the current session.
Json platform_status();

// Signs in; a new account writes its configuration and session, then restarts.
Answer platform_login(Host& host, const std::string& base, const std::string& email, const std::string& password);

// register, request_reset, reset: passed through to the service unchanged.
base::Result<Json> platform_public(const std::string& base, const std::string& action, const Json& payload);

// Checks the stored session against GET /me; marks the account ready on success.
// The request ends early when `token` fires.
base::Result<Json> platform_resume(Host& host, const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::platform
