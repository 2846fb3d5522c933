#include "app/src/ext/runtime/server_call.hpp"

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/runtime/confirm.hpp"
#include "app/src/ext/runtime/notify_limit.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext {
namespace {

bool tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string visible_or_empty(const std::optional<std::string>& value) {
    if (!value) return {};
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7e)) return {};
    }
    return *value;
}

std::optional<std::string> error_code_of(const std::string& body) {
    const auto v = parse_ordered_json_or_discarded(body);
    if (v.is_object() && v.contains("error") && v["error"].is_string()) return v["error"].get<std::string>();
    return std::nullopt;
}

// A non-negative JSON integer by its low 32 bits.
std::optional<std::uint32_t> low_u32(const nlohmann::ordered_json& v) {
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> member_of(const nlohmann::ordered_json& body, const char* name) {
    if (body.is_object() && body.contains(name)) return body[name];
    return std::nullopt;
}

}  // namespace

BridgeResult<core::secret_store::SecretText> ext_access_token(ExtState& state, core::net::HttpClient& client,
                                                             const std::string& ext_id,
                                                             std::optional<std::int64_t> device_id, bool force) {
    std::string base;
    core::secret_store::SecretText session;
    std::optional<std::string> copy_of, instance_of;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        generation = state.user_generation;
        if (!force) {
            auto it = state.token_cache.find(ext_id);
            if (it != state.token_cache.end() && std::chrono::steady_clock::now() < it->second.expiry)
                return it->second.token;
        }
        base = state.api_base;
        session = state.token;
        if (auto e = state.registry.find(ext_id); e != state.registry.end()) {
            copy_of = e->second.copy_of;
            instance_of = e->second.instance_of;
        }
    }
    if (session.empty() || base.empty()) return bridge_fail("session_revoked", "oturum yok");
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    const bool hidden_copy = copy_of && instance_of;
    body["extensionId"] = hidden_copy ? *instance_of : ext_id;
    if (hidden_copy) body["ownerExtensionId"] = *copy_of;
    body["deviceId"] = device_id ? nlohmann::ordered_json(std::to_string(*device_id)) : nlohmann::ordered_json(nullptr);
    core::net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/ext/v1/token";
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(session));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = state.service_wait;
    req.max_body_in_memory = 1024 * 1024;
    auto reply = client.perform(std::move(req));
    if (!reply) return bridge_fail("network", "sunucuya ulaşılamadı: " + reply.error().text());
    if (reply->status == 401) return bridge_fail("session_revoked", "Oturum sona erdi");
    if (reply->status < 200 || reply->status > 299)
        return bridge_fail(error_code_of(reply->body).value_or("error"), "HTTP " + std::to_string(reply->status));
    // The answer carries the token: it is read into texts that are wiped when released.
    auto parsed = parse_wiped_json(reply->body);
    core::secret_store::wipe_string(reply->body);
    core::secret_store::SecretText token;
    if (parsed) {
        const WipedJson* value = &*parsed;
        if (value->is_object() && value->contains("success") && value->contains("data")) value = &(*value)["data"];
        if (value->is_object())
            if (auto it = value->find("token"); it != value->end() && it->is_string())
                token.assign(it->get_ref<const WipedString&>());
    }
    if (token.empty()) return bridge_fail("error", "geçersiz erişim anahtarı");
    std::lock_guard lock(state.mutex);
    // Another user signed in while the token was asked for: it was issued to the session before.
    if (state.user_generation != generation) return bridge_fail("session_revoked", "Oturum sona erdi");
    state.token_cache[ext_id] = {token, std::chrono::steady_clock::now() + k_ext_token_life};
    return token;
}

ExtConfirmAsk ext_confirm_asker(lib::App& app, ExtState& state, core::net::HttpClient& client, const std::string& ext_id) {
    return [&app, &state, &client, ext_id](const std::string& id, const nlohmann::ordered_json& body) {
        return ext_server_confirm(app, state, client, ext_id, id, body);
    };
}

ExtNotifyLimitAsk ext_notify_limit_asker(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                         const std::string& ext_id) {
    return [&app, &state, &client, ext_id](std::uint32_t limit, const std::vector<std::uint32_t>& options,
                                           const std::optional<nlohmann::ordered_json>& tr,
                                           const std::optional<nlohmann::ordered_json>& en) {
        return ext_notify_limit_ask(app, state, client, ext_id, limit, options, tr, en);
    };
}

BridgeResult<ExtServerReply> ext_server_call(ExtState& state, core::net::HttpClient& client, const ExtServerCall& call,
                                             const ExtConfirmAsk& confirm, const ExtNotifyLimitAsk& notify_limit) {
    if (call.method.empty() || !std::all_of(call.method.begin(), call.method.end(), tchar))
        return bridge_fail("bad_request", "geçersiz yöntem");
    if (call.path.starts_with("/")) return bridge_fail("bad_request", "geçersiz yol");
    if (auto ok = ext_rel_path_ok(call.path); !ok) return std::unexpected(std::move(ok.error()));
    std::string base;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
    }
    // The extension's token goes to the service's own https hosts only.
    if (base.empty() || !core::sync::is_service_host(base + "/")) return bridge_fail("error", "sunucu adresi geçersiz");
    const std::string url = base + "/api/ext/v1/x/" + call.path;
    // The SDK's notification push counts toward the notification limit, whatever its answer.
    if (call.method == "POST" && call.path == "push") ext_mark_activity(state, call.ext_id);
    bool refreshed = false;
    bool limit_asked = false;
    std::optional<std::string> confirmed_id;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto token = ext_access_token(state, client, call.ext_id, call.device_id, refreshed);
        if (!token) return std::unexpected(std::move(token.error()));
        core::net::HttpRequest req;
        req.method = call.method;
        req.url = url;
        req.headers.emplace_back("Authorization", core::secret_store::bearer_value(*token));
        if (confirmed_id) req.headers.emplace_back("X-Vl-Confirm", *confirmed_id);
        if (call.background) req.headers.emplace_back("X-Vl-Background", "1");
        if (call.body.kind == ExtServerBody::Kind::Json) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = call.body.json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } else if (call.body.kind == ExtServerBody::Kind::Bytes) {
            req.headers.emplace_back("Content-Type", call.body.content_type);
            req.body = call.body.bytes;
        }
        req.connect_timeout = std::chrono::seconds(10);
        req.timeout = state.service_wait;
        req.max_body_in_memory = 64ull * 1024 * 1024;
        auto reply = client.perform(std::move(req));
        if (!reply) return bridge_fail("network", "sunucuya ulaşılamadı: " + reply.error().text());
        if (reply->status == 401 && !refreshed && error_code_of(reply->body) == "ext_token_expired") {
            std::lock_guard lock(state.mutex);
            state.token_cache.erase(call.ext_id);
            refreshed = true;
            continue;
        }
        if (reply->status == 428) {
            const auto body = parse_ordered_json_or_discarded(reply->body);
            const auto code = error_code_of(reply->body);
            if (code == "confirmation_required_background") {
                BridgeError e{*code, "Arka planda bu izin için geçerli onay yok", std::nullopt, std::nullopt};
                if (body.contains("message") && body["message"].is_string()) e.message = body["message"].get<std::string>();
                if (body.contains("scope") && body["scope"].is_string()) e.permission = body["scope"].get<std::string>();
                return std::unexpected(std::move(e));
            }
            if (code == "confirmation_required" && !confirmed_id && confirm) {
                const auto id = body.contains("confirmationId") && body["confirmationId"].is_string()
                                    ? body["confirmationId"].get<std::string>()
                                    : std::string();
                if (!confirmation_id_ok(id)) return bridge_fail("error", "geçersiz onay kimliği");
                if (auto asked = confirm(id, body); !asked) return std::unexpected(std::move(asked.error()));
                confirmed_id = id;
                continue;
            }
            if (code == "notify_limit_reached" && !limit_asked && notify_limit) {
                const auto limit = body.is_object() && body.contains("limit") ? low_u32(body["limit"]) : std::nullopt;
                std::vector<std::uint32_t> options;
                if (body.is_object() && body.contains("options") && body["options"].is_array())
                    for (const auto& item : body["options"])
                        if (auto n = low_u32(item)) options.push_back(*n);
                if (auto asked = notify_limit(limit.value_or(3), options, member_of(body, "tr"), member_of(body, "en"));
                    !asked)
                    return std::unexpected(std::move(asked.error()));
                limit_asked = true;
                continue;
            }
        }
        return ExtServerReply{static_cast<std::uint16_t>(reply->status), visible_or_empty(reply->header("content-type")),
                              std::move(reply->body)};
    }
    return bridge_fail("error", "İstek tamamlanamadı");
}

BridgeResult<nlohmann::ordered_json> server_reply_to_result(const ExtServerReply& reply, bool raw) {
    const auto parsed = parse_ordered_json_or_discarded(reply.body);
    const bool parses = !parsed.is_discarded() && !reply.body.empty();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (reply.status < 400) {
        out["status"] = reply.status;
        if (!raw && parses && reply.content_type.find("json") != std::string::npos) {
            if (parsed.is_object() && parsed.contains("data") && parsed.contains("success")) {
                out["body"] = parsed["data"];
            } else {
                out["body"] = parsed;
            }
        } else {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.body.data());
            out["bodyBase64"] = core::secret_store::b64_encode({bytes, reply.body.size()});
            out["contentType"] = reply.content_type;
        }
        return out;
    }
    BridgeError e;
    e.code = parses && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                 ? parsed["error"].get<std::string>()
                 : "error";
    if (e.code == "error" && reply.status == 404) e.code = "not_found";
    if (parses && parsed.is_object() && parsed.contains("message") && parsed["message"].is_string() &&
        !parsed["message"].get_ref<const std::string&>().empty()) {
        e.message = parsed["message"].get<std::string>();
    } else {
        e.message = "HTTP " + std::to_string(reply.status);
    }
    if (parses && parsed.is_object() && parsed.contains("permission") && parsed["permission"].is_string())
        e.permission = parsed["permission"].get<std::string>();
    if (e.code == "version_conflict" && parses) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["current"] = parsed.is_object() && parsed.contains("current") ? parsed["current"] : nullptr;
        data["value"] = parsed.is_object() && parsed.contains("value") ? parsed["value"] : nullptr;
        e.data = std::move(data);
    }
    return std::unexpected(std::move(e));
}

}  // namespace velorn::app::ext
