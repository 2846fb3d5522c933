#include "app/src/programs/remote/api.hpp"

#include <charconv>

#include "app/src/lib/app.hpp"
#include "app/src/programs/remote/consent.hpp"
#include "app/src/programs/remote/devices.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/programs/remote/state.hpp"
#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::remote {
namespace {

constexpr std::size_t k_body_limit = 65'536;
constexpr std::string_view k_prefix = "/.well-known/velorn-remote";

shell::SchemeResponse transport_error_reply(const std::string& code) {
    return remote_error_reply(code == "timeout" ? 504 : 502, code);
}

std::optional<std::int64_t> positive_id(const OJson& v) {
    if (v.is_number()) {
        const auto i = json_int64(v);
        return i && *i > 0 ? i : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = v.get_ref<const std::string&>();
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') return std::nullopt;  // never positive
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
    return n;
}

OJson enabled_body(bool enabled, const std::optional<std::string>& error = std::nullopt) {
    OJson o = OJson::object();
    o["remoteEnabled"] = enabled;
    if (error) o["error"] = *error;
    return o;
}

bool listed_now(lib::App& app, const RemoteApi& api, const std::string& program_id) {
    auto set = remote_devices_refresh(app, api);
    return set ? set->contains(program_id) : remote_program_enabled(app, program_id);
}

shell::SchemeResponse route_enable(lib::App& app, const RemoteApi& api, const std::string& program_id,
                                   const std::optional<std::string>& content_type, std::string_view body) {
    auto j = remote_json_body_check(content_type, body);
    if (!j) return j.error();
    const auto en = j->find("enabled");
    if (en == j->end() || !en->is_boolean()) return remote_error_reply(400, "bad_request");
    const bool wanted = en->get<bool>();
    const bool listed = listed_now(app, api, program_id);
    const bool previous = listed && remote_local_allows(app, api.device_id, program_id);
    if (wanted && previous) return programs::ui::ui_json_reply(200, enabled_body(true));
    if (wanted) {
        auto methods = remote_methods_get(api, program_id);
        if (!methods) return transport_error_reply(methods.error());
        const auto exposed = remote_exposed_methods(app, program_id);
        if (remote_method_names(*methods).empty() || exposed.empty())
            return programs::ui::ui_json_reply(400, enabled_body(false, "no_remote_methods"));
        if (!remote_consent(app, program_id, exposed)) return programs::ui::ui_json_reply(200, enabled_body(false, "cancelled"));
    }
    // A consent this device could not record is none: the service is not switched on for it. One it
    // could not take back stays, and the switch with it: a later "on" from another device would count
    // as consent here.
    if (!remote_local_save(app, api.device_id, program_id, wanted))
        return programs::ui::ui_json_reply(500, enabled_body(wanted ? false : previous, "io_error"));
    auto set = remote_settings_api(api, api.device_id, program_id, wanted);
    if (!set) {
        if (wanted) remote_local_save(app, api.device_id, program_id, false);
        const int status = set.error() == "network" || set.error() == "timeout" ? 502 : 400;
        return programs::ui::ui_json_reply(status, enabled_body(previous, set.error()));
    }
    auto fresh = remote_devices_refresh(app, api);
    const bool now = fresh ? fresh->contains(program_id) : wanted;
    OJson event = OJson::object();
    event["programId"] = program_id;
    app.emit_all("program-remote:settings", event);
    return programs::ui::ui_json_reply(200, enabled_body(now));
}

}  // namespace

shell::SchemeResponse remote_error_reply(int status, const std::string& code) {
    OJson o = OJson::object();
    o["status"] = "error";
    o["error"] = code;
    return programs::ui::ui_json_reply(status, o);
}

std::expected<OJson, shell::SchemeResponse> remote_json_body_check(const std::optional<std::string>& content_type,
                                                                  std::string_view body) {
    if (!content_type) return std::unexpected(remote_error_reply(415, "json_required"));
    std::string_view t = *content_type;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (!ascii_lower(t).starts_with("application/json")) return std::unexpected(remote_error_reply(415, "json_required"));
    if (body.size() > k_body_limit) return std::unexpected(remote_error_reply(413, "too_large"));
    auto j = parse_ordered_json_or_discarded(body);
    if (!j.is_object()) return std::unexpected(remote_error_reply(400, "bad_request"));
    return j;
}

std::expected<RemoteCallRequest, shell::SchemeResponse> remote_call_request_check(
    const std::string& caller, const std::optional<std::string>& content_type, std::string_view body) {
    auto j = remote_json_body_check(content_type, body);
    if (!j) return std::unexpected(j.error());
    if (auto p = j->find("programId"); p != j->end() && !p->is_null() && !(p->is_string() && p->get<std::string>() == caller))
        return std::unexpected(remote_error_reply(403, "not_authorized"));
    const auto d = j->find("deviceId");
    const auto device = d == j->end() ? std::nullopt : positive_id(*d);
    if (!device) return std::unexpected(remote_error_reply(400, "bad_device"));
    const auto m = j->find("method");
    if (m == j->end() || !m->is_string() || !programs::bridge::method_name_ok(m->get_ref<const std::string&>()))
        return std::unexpected(remote_error_reply(400, "bad_method"));
    RemoteCallRequest r;
    r.method = m->get<std::string>();
    r.deviceId = *device;
    const auto p = j->find("params");
    r.params = p == j->end() || p->is_null() ? OJson::object() : *p;
    return r;
}

shell::SchemeResponse remote_call_answer_reply(long status, const OJson& body) {
    const OJson b = body.is_object() ? body : OJson::object();
    auto get = [&](const char* k) { auto it = b.find(k); return it == b.end() ? OJson(nullptr) : *it; };
    const auto error = get("error");
    if (status == 200) {
        OJson o = OJson::object();
        const auto st = get("status");
        o["status"] = st.is_string() ? st : OJson("done");
        o["id"] = get("id");
        o["result"] = get("result");
        return programs::ui::ui_json_reply(200, o);
    }
    if (status == 202) {
        OJson o = OJson::object();
        o["status"] = "timeout";
        o["error"] = "timeout";
        o["id"] = get("id");
        return programs::ui::ui_json_reply(202, o);
    }
    switch (status) {
        case 400: return remote_error_reply(400, remote_code_ok(error) ? error.get<std::string>() : "bad_request");
        case 401: return remote_error_reply(401, "not_signed_in");
        case 403:
            return remote_error_reply(403, error == "remote_not_allowed_on_device" || error == "method_not_remote"
                                               ? error.get<std::string>()
                                               : "forbidden");
        case 404: return remote_error_reply(404, "device_not_found");
        case 409: return remote_error_reply(409, "offline");
        case 429: return remote_error_reply(429, "rate_limited");
        default: return remote_error_reply(502, "server_error");
    }
}

shell::SchemeResponse program_remote_api(lib::App& app, const shell::SchemeRequest& request, std::string_view path,
                                         const std::string& program_id) {
    this_device_identity_refresh(app);
    auto api = remote_api_client(app);
    std::optional<std::string> content_type;
    for (const auto& h : request.headers)
        if (ascii_lower(h.name) == "content-type") {
            if (std::all_of(h.value.begin(), h.value.end(),
                            [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126); }))
                content_type = h.value;
            break;
        }
    path = path.substr(0, path.find_first_of("?#"));
    struct Route {
        std::string_view suffix, method, key;
        std::uint32_t limit;
    };
    static constexpr Route routes[] = {
        {"/devices", "GET", "devices", 60}, {"/call", "POST", "call", 30}, {"/enable", "POST", "enable", 10}};
    const Route* route = nullptr;
    if (path.starts_with(k_prefix))
        for (const auto& r : routes)
            if (path.substr(k_prefix.size()) == r.suffix) route = &r;
    if (!route) return remote_error_reply(404, "not_found");
    if (request.method != route->method) return remote_error_reply(405, "method_not_allowed");
    {
        auto& table = remote_state(app).routes;
        std::lock_guard lock(table.mutex);
        std::string key = program_id;
        key.push_back('\0');
        key += route->key;
        if (!programs::bridge::rate_limit_window_hit(table, key, route->limit, std::chrono::steady_clock::now()))
            return remote_error_reply(429, "rate_limited");
    }
    if (!api) return remote_error_reply(401, "not_signed_in");
    if (route->key == "devices") {
        auto list = remote_devices_get(*api);
        if (!list) return transport_error_reply(list.error());
        remote_enabled_set(app, remote_devices_parse(*list, api->device_id));
        return programs::ui::ui_json_reply(200, remote_devices_answer(*list, program_id, api->device_id));
    }
    if (route->key == "call") {
        auto call = remote_call_request_check(program_id, content_type, request.body);
        if (!call) return call.error();
        OJson body = OJson::object();
        body["programId"] = program_id;
        body["method"] = call->method;
        body["params"] = call->params;
        auto answer = remote_api_request(*api, "POST", "/api/devices/" + std::to_string(call->deviceId) + "/program-commands",
                                         body, std::chrono::seconds(25));
        if (!answer) return transport_error_reply(answer.error());
        return remote_call_answer_reply(answer->status, answer->body);
    }
    return route_enable(app, *api, program_id, content_type, request.body);
}

}  // namespace velorn::app::programs::remote
