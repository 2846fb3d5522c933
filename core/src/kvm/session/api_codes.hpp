#pragma once
// Checks on texts that travel in KVM API paths and replies.

#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::kvm::session {

// The session id itself when it is 1..64 of [0-9a-fA-F-], else "bad_session"; checked before an id
// goes into a path.
Result<std::string> kvm_api_session_code(std::string_view session_id);

// A code of 1..32 ASCII letters, digits or "_" unchanged; anything else "error".
std::string api_error_code_sanitize(std::string_view text);

}  // namespace velorn::core::kvm::session
