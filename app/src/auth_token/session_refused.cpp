#include "app/src/auth_token/session_refused.hpp"

#include <nlohmann/json.hpp>

#include "core/src/ctx/app_env.hpp"
#include "core/src/net/session_refused.hpp"

namespace velorn::app::auth_token {

void tell_page_of_session_refusals() {
    core::net::set_session_refused_observer(
        [] { core::ctx::core_emit("auth:session-refused", nlohmann::ordered_json::object()); });
}

}  // namespace velorn::app::auth_token
