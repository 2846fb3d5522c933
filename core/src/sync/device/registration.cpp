#include "core/src/sync/device/registration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/src/base/json_int.hpp"
#include "core/src/base/log.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/device/fingerprint.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {
namespace {

inline constexpr log::Target k_log{"core::sync"};

using Json = nlohmann::ordered_json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Steps shared by registration, re-key and resume: the fallback folder, the fingerprint, the token and
// base; the clearing form also forgets the device credentials in memory (config.json keeps them).
enum class Credentials { Clear, Keep };

std::string prepare_registration(const SyncEnv& env, const std::string& token, std::string_view api,
                                 Credentials credentials, std::uint64_t sign_outs) {
    sync_user_key(env.state, env.data_dir);
    std::string fingerprint = device_fingerprint();
    const std::string base = trim_api(api);
    env.state.with([&](SyncRecord& r) {
        store_session_token(r, token, sign_outs);
        r.api_base = base;
        if (credentials == Credentials::Clear) {
            r.config.device_id.reset();
            r.config.device_key.reset();
        }
    });
    return fingerprint;
}

std::optional<std::int64_t> json_int64(const Json* v) {
    return v ? velorn::json_int64(*v) : std::nullopt;
}

const Json* at_pointer(const Json& doc, const char* pointer) {
    const Json::json_pointer p(pointer);
    if (!doc.contains(p)) return nullptr;
    return &doc.at(p);
}

std::optional<std::string> json_text(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Sends `body` as POST and gives the answer of 200-299 as JSON, or the command's error text.
Result<Json> post_registration(const SyncClient& client, const std::string& path, const Json& body) {
    auto response = client.post_json(path, body, std::nullopt);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_register_error(*response));
    return read_json_answer(*response);
}

// The roots the service holds for this device, limited to folders this user chose on this computer:
// the service naming a folder never makes it a root.
std::vector<RootCfg> adoptable_roots(const FolderGate& gate, const std::vector<RootCfg>& current,
                                     std::vector<RootCfg> offered) {
    std::vector<RootCfg> out;
    for (RootCfg& root : offered) {
        const bool known = std::any_of(current.begin(), current.end(),
                                       [&](const RootCfg& c) { return c.local_path == root.local_path; });
        bool picked = false;
        if (!known) {
            auto canonical = weak_canonicalize(std::filesystem::path(root.local_path));
            picked = canonical && gate.is_picked_folder(*canonical);
        }
        if (known || picked) {
            out.push_back(std::move(root));
        } else {
            k_log.warn("sync: servisin bildirdiği kök alınmadı (bu bilgisayarda seçilmemiş klasör): {}",
                       root.local_path);
        }
    }
    return out;
}

}  // namespace

Json add_email_code(Json body, const std::optional<std::string>& code) {
    if (!code) return body;
    std::string trimmed = trim_space(*code);
    if (trimmed.empty() || !body.is_object()) return body;
    body["emailCode"] = std::move(trimmed);
    return body;
}

void emit_device_ready(const SyncState& state, std::int64_t device_id) {
    Json payload = Json::object();
    payload["deviceId"] = device_id;
    state.emit("sync:device-ready", payload);
}

Result<> put_device_roots(SyncState& state) {
    auto client = VL_TRY(record_client(state));
    struct Copy {
        std::optional<std::int64_t> id;
        std::vector<RootCfg> roots;
    };
    const Copy copy = state.with([](const SyncRecord& r) {
        return Copy{r.config.device_id, r.config.roots};
    });
    if (!copy.id) return sync_fail(k_not_registered);
    Json body = Json::array();
    for (const RootCfg& root : copy.roots) {
        Json item = Json::object();
        item["localPath"] = root.local_path;
        item["relPath"] = root.rel_path;
        item["kind"] = root.kind;
        item["mode"] = root.mode;
        item["enabled"] = root.enabled;
        body.push_back(std::move(item));
    }
    auto response = client.put_json(fmt::format("/api/sync/devices/{}/roots", *copy.id), body, std::nullopt);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    return {};
}

std::string masked_sync_config(SyncState& state) {
    SyncConfig copy = state.with([](const SyncRecord& r) { return r.config; });
    copy.device_key = "***";
    return write_sync_config_compact(copy);
}

Result<std::string> sync_register(const SyncEnv& env, const RegisterArgs& args) {
    const std::uint64_t given = sign_outs_given(env.state, args.sign_outs);
    sync_user_key(env.state, env.data_dir);
    const std::string fingerprint = device_fingerprint();
    const auto current = env.state.with([](const SyncRecord& r) { return r.config.roots; });
    auto roots = VL_TRY(check_roots_update(env.gate, current, args.roots));
    std::optional<std::string> mirror_root;
    if (args.mirror_root) mirror_root = VL_TRY(check_mirror_root(env.gate, *args.mirror_root));
    (void)prepare_registration(env, args.token, args.api, Credentials::Clear, given);

    auto client = VL_TRY(record_client(env.state));
    Json body = Json::object();
    body["name"] = args.name;
    body["platform"] = args.platform;
    body["replaceDeviceId"] = args.replace_device_id ? Json(*args.replace_device_id) : Json(nullptr);
    body["fingerprint"] = fingerprint;
    body = add_email_code(std::move(body), args.email_code);
    const Json answer = VL_TRY(post_registration(client, "/api/sync/devices", body));

    const auto id = answer.is_object() ? json_int64(at_pointer(answer, "/device/id")) : std::nullopt;
    if (!id) return sync_fail("Cihaz id yok");
    auto key =
        answer.is_object() && answer.contains("deviceKey") ? json_text(&answer["deviceKey"]) : std::nullopt;
    if (!key) return sync_fail("deviceKey yok");
    const auto slug = json_text(at_pointer(answer, "/device/slug"));

    env.state.with([&](SyncRecord& r) {
        r.config.device_id = *id;
        r.config.device_key = std::move(*key);
        r.config.slug = slug;
        r.config.name = args.name;
        r.config.roots = std::move(roots);
        restart_change_feed(r);
        if (mirror_root) {
            r.config.mirror_root = *mirror_root;
            r.config.mirror_root_error.reset();
        }
        save_config_quietly(env.state, r);
    });
    emit_device_ready(env.state, *id);
    VL_TRY(put_device_roots(env.state));
    return masked_sync_config(env.state);
}

Result<std::string> sync_rekey(const SyncEnv& env, const std::string& token, const std::string& api,
                               std::int64_t device_id, const std::optional<std::string>& email_code,
                               std::optional<std::uint64_t> sign_outs) {
    // The credentials held before: a renewal the service refuses (it asks for the e-mail code, say)
    // hands out no key, so these stay this computer's. Forgotten for good they would be written into
    // config.json by the next save, and the computer would come up unregistered.
    const auto before = env.state.with([](const SyncRecord& r) {
        return std::pair{r.config.device_id, r.config.device_key};
    });
    const std::string fingerprint =
        prepare_registration(env, token, api, Credentials::Clear, sign_outs_given(env.state, sign_outs));
    auto keep_before = [&](Error e) -> Result<std::string> {
        env.state.with([&](SyncRecord& r) {
            if (r.config.device_id || r.config.device_key) return;  // another registration came meanwhile
            r.config.device_id = before.first;
            r.config.device_key = before.second;
        });
        return std::unexpected(std::move(e));
    };
    auto client = record_client(env.state);
    if (!client) return keep_before(client.error());
    Json body = Json::object();
    body["fingerprint"] = fingerprint;
    body = add_email_code(std::move(body), email_code);
    auto posted = post_registration(*client, fmt::format("/api/sync/devices/{}/rekey", device_id), body);
    if (!posted) return keep_before(posted.error());
    const Json& answer = *posted;

    auto key =
        answer.is_object() && answer.contains("deviceKey") ? json_text(&answer["deviceKey"]) : std::nullopt;
    if (!key) return keep_before(sync_text_error("deviceKey yok"));
    const auto slug = json_text(at_pointer(answer, "/device/slug"));
    const auto name = json_text(at_pointer(answer, "/device/name"));
    env.state.with([&](SyncRecord& r) {
        r.config.device_id = device_id;
        r.config.device_key = std::move(*key);
        r.config.slug = slug;
        r.config.name = name;
        restart_change_feed(r);
        save_config_quietly(env.state, r);
    });
    emit_device_ready(env.state, device_id);

    auto with_device = VL_TRY(record_client(env.state));
    auto response = with_device.get(fmt::format("/api/sync/devices/{}/roots", device_id), k_list_answer_max);
    if (!response) return masked_sync_config(env.state);
    auto offered = parse_roots_response(response->body);
    if (!offered) return masked_sync_config(env.state);

    SyncConfig checked = env.state.with([](const SyncRecord& r) { return r.config; });
    checked.roots = adoptable_roots(env.gate, checked.roots, std::move(*offered));
    (void)check_sync_roots(env.gate, checked);
    env.state.with([&](SyncRecord& r) {
        r.config.roots = checked.roots;
        r.config.mirror_root_error = checked.mirror_root_error;
        save_config_quietly(env.state, r);
    });
    return masked_sync_config(env.state);
}

Result<Json> sync_resume(const SyncEnv& env, const std::string& token, const std::string& api,
                         std::optional<std::uint64_t> sign_outs) {
    const std::string fingerprint =
        prepare_registration(env, token, api, Credentials::Keep, sign_outs_given(env.state, sign_outs));
    // Bearer token only, whatever device the record holds.
    const ClientInputs in = env.state.with([](const SyncRecord& r) {
        return ClientInputs{r.api_base, r.session_token, std::nullopt, std::nullopt};
    });
    auto client = VL_TRY(env.state.client_for(in));
    Json body = Json::object();
    body["fingerprint"] = fingerprint;
    auto response = client.post_json("/api/sync/devices/resume", body, std::nullopt);
    if (!response) return fail(response.error());
    if (!is_success(*response)) return sync_fail(sync_http_error_text(*response));
    return read_json_answer(*response);
}

}  // namespace velorn::core::sync::device
