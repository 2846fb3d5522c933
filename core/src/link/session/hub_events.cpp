#include "core/src/link/session/hub_events.hpp"

#include <map>
#include <mutex>

#include "core/src/link/api/record_reader.hpp"

namespace velorn::core::link::session {
namespace {

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<const HubHandler>, std::less<>> g_handlers;  // guarded by g_mutex

}  // namespace

void link_on_hub_event(std::string_view name, std::shared_ptr<const HubHandler> handler) {
    std::lock_guard lock(g_mutex);
    g_handlers.insert_or_assign(std::string(name), std::move(handler));
}

bool link_dispatch_hub_event(const HubIn& message) {
    std::shared_ptr<const HubHandler> handler;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_handlers.find(message.event);
        if (it != g_handlers.end()) handler = it->second;
    }
    if (!handler) return false;
    (*handler)(message);
    return true;
}

Result<HubChannelRequest> read_hub_channel_request(const nlohmann::json& payload) {
    using api::Presence;
    HubChannelRequest r;
    const std::vector<api::FieldSpec> fields = {
        {"sessionId", Presence::Required,
         [&](const nlohmann::json& v) -> Result<> {
             r.session_id = VL_TRY(api::json_string(v));
             return {};
         }},
        {"kind", Presence::Required,
         [&](const nlohmann::json& v) -> Result<> {
             auto name = VL_TRY(api::json_string(v));
             auto feature = grants::grant_feature_from_name(name);
             if (!feature) return fail("bad_payload", "unknown feature " + name);
             r.kind = *feature;
             return {};
         }},
        {"fromDeviceId", Presence::Required,
         [&](const nlohmann::json& v) -> Result<> {
             r.from_device_id = VL_TRY(api::json_i64(v));
             return {};
         }},
        {"port", Presence::Optional,
         [&](const nlohmann::json& v) -> Result<> {
             auto port = VL_TRY(api::json_u64(v));
             if (port > 65535) return fail("bad_payload", "port out of range");
             r.port = static_cast<std::uint16_t>(port);
             return {};
         }},
    };
    if (!payload.is_object()) return fail("bad_payload", "not an object");
    VL_TRY(api::read_record(payload, fields));
    return r;
}

}  // namespace velorn::core::link::session
