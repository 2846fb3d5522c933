#pragma once
// The storage methods a page calls inside a secure session.

#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/secure_session/session.hpp"

namespace velorn::app::ext::secure_session {

// storage.get/set/delete/list of `ext_id` in the open session: secure_session when none is open or it
// belongs to another extension, secure_locked when the Secure Area was locked since it opened (the
// session is then dropped).
SyncResult<> secure_storage_op(core::secure::area::SecureState& state, const std::string& ext_id,
                               const std::string& method, const nlohmann::ordered_json& args);

}  // namespace velorn::app::ext::secure_session
