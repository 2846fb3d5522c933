#include "core/src/sync/device/device_settings.hpp"

#include <fmt/format.h>

#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {
namespace {

struct Target {
    SyncClient client;
    std::string path;
};

Result<Target> device_settings_url(SyncState& state, SettingsAddress address) {
    const auto in = state.with([](const SyncRecord& r) {
        return ClientInputs{r.api_base, r.session_token, r.config.device_id, r.config.device_key};
    });
    if (!in.device_id || !in.device_key || in.api_base.empty()) return sync_fail("no_device");
    auto client = VL_TRY(state.client_for(in));
    std::string path = address == SettingsAddress::Sync
                           ? fmt::format("/api/sync/devices/{}/settings", *in.device_id)
                           : fmt::format("/api/devices/{}/settings", *in.device_id);
    return Target{std::move(client), std::move(path)};
}

Result<nlohmann::ordered_json> answer_of(const Result<net::HttpResponse>& response, SettingsAddress address) {
    if (!response) return fail(response.error());
    if (address == SettingsAddress::Device) return sync_read_json_body(*response);
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    return read_json_answer(*response);
}

}  // namespace

Result<nlohmann::ordered_json> device_settings_get(SyncState& state, SettingsAddress address) {
    auto target = VL_TRY(device_settings_url(state, address));
    return answer_of(target.client.get(target.path, k_small_answer_max), address);
}

Result<nlohmann::ordered_json> device_settings_patch(SyncState& state, const nlohmann::ordered_json& patch,
                                                     SettingsAddress address) {
    auto target = VL_TRY(device_settings_url(state, address));
    net::HttpRequest request = target.client.request("PATCH", target.path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = patch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.max_body_in_memory = answer_max_for(request.body.size());
    return answer_of(target.client.send(std::move(request)), address);
}

}  // namespace velorn::core::sync::device
