#include "app/src/ext/secure_session/storage_op.hpp"

namespace velorn::app::ext::secure_session {

SyncResult<> secure_storage_op(core::secure::area::SecureState& state, const std::string& ext_id,
                               const std::string& method, const nlohmann::ordered_json& args) {
    auto session = secure_session_access(state, ext_id);
    if (!session) return std::unexpected(std::move(session.error()));
    return (*session)->store.call(method, args);
}

}  // namespace velorn::app::ext::secure_session
