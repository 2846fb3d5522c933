#include "app/src/programs/remote/client.hpp"

#include <algorithm>

#include "app/src/lib/app.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::remote {
namespace {

constexpr std::chrono::milliseconds k_send_limit{20'000};

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Coded<RemoteApi> remote_api_client(lib::App& app) {
    auto feature = app.states().get<sync::SyncFeature>();
    core::sync::SyncState* sync = feature ? &feature->state() : nullptr;
    if (!sync) return std::unexpected("not_ready");
    const auto access = core::ctx::core_service_access();
    auto in = sync->with([](const core::sync::SyncRecord& r) {
        return core::sync::ClientInputs{r.api_base, r.session_token, r.config.device_id, r.config.device_key};
    });
    if (access) {
        if (in.api_base.empty()) in.api_base = access->base_url;
        if (in.session_token.empty() && access->session_token) in.session_token.assign(*access->session_token);
    }
    while (!in.api_base.empty() && in.api_base.back() == '/') in.api_base.pop_back();
    if (!in.device_id || !in.device_key || in.device_key->empty() || in.api_base.empty() || in.session_token.empty())
        return std::unexpected("not_ready");
    remote_local_path_ensure(app);
    // Refuses a base outside the service's host. Remote access only borrows the device's credentials:
    // a sync stop leaves its requests to their own time limits (a command already run still reports).
    auto client = sync->client_for(in, core::sync::SyncState::StopCuts::No);
    if (!client) return std::unexpected("not_ready");
    return RemoteApi{std::move(*client), *in.device_id};
}

Coded<RawAnswer> remote_api_request(const RemoteApi& api, const std::string& method, const std::string& path,
                                    const std::optional<OJson>& body, std::chrono::milliseconds limit) {
    auto r = api.client.request(method, path);
    r.timeout = limit;
    r.connect_timeout = std::min(limit, r.connect_timeout);
    r.max_body_in_memory = 8 * 1024 * 1024;
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body->dump(-1, ' ', false, OJson::error_handler_t::replace);
    }
    auto answer = api.client.send(std::move(r));
    if (!answer) return std::unexpected(answer.error().code == "net:timeout" ? "timeout" : "network");
    RawAnswer out;
    out.status = answer->status;
    out.body = parse_ordered_json_or_discarded(answer->body);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

Coded<OJson> remote_api_send(const RemoteApi& api, const std::string& method, const std::string& path,
                             const std::optional<OJson>& body) {
    auto answer = remote_api_request(api, method, path, body, k_send_limit);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
    return std::unexpected(remote_error_code(answer->status, answer->body));
}

Coded<OJson> remote_devices_get(const RemoteApi& api) { return remote_api_send(api, "GET", "/api/devices"); }

Coded<OJson> remote_settings_api(const RemoteApi& api, std::int64_t device_id, const std::string& program_id,
                                 bool enabled) {
    if (!remote_program_id_check(program_id)) return std::unexpected("bad_program");
    OJson body = OJson::object();
    body["enabled"] = enabled;
    return remote_api_send(api, "PUT", "/api/devices/" + std::to_string(device_id) + "/program-remote/" + program_id, body);
}

Coded<OJson> remote_methods_get(const RemoteApi& api, const std::string& program_id) {
    if (!remote_program_id_check(program_id)) return std::unexpected("bad_program");
    return remote_api_send(api, "GET", "/api/programs/" + program_id + "/remote-methods");
}

Coded<OJson> remote_result_post(const RemoteApi& api, const std::string& command_id, const OJson& body) {
    if (!remote_command_id_ok(command_id)) return std::unexpected("bad_id");
    return remote_api_send(api, "POST", "/api/devices/program-commands/" + command_id + "/result", body);
}

bool remote_code_ok(const OJson& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

std::string remote_error_code(long status, const OJson& body) {
    if (body.is_object())
        if (auto e = body.find("error"); e != body.end() && remote_code_ok(*e)) return e->get<std::string>();
    switch (status) {
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 409: return "conflict";
        case 429: return "rate_limited";
        default: return "server_error";
    }
}

bool remote_program_id_check(std::string_view id) {
    return !id.empty() && id.size() <= 128 &&
           std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool remote_command_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '-'; });
}

}  // namespace velorn::app::programs::remote
