#include "app/src/ext/bridge/methods/service.hpp"

#include <fmt/format.h>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/methods/local.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/keyed_gate.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

BridgeResult<std::uint64_t> read_if_version(const nlohmann::ordered_json& args) {
    if (args.is_object()) {
        auto it = args.find("ifVersion");
        if (it != args.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            return it->get<std::uint64_t>();
    }
    return bridge_fail("if_version_required", "Yazarken okunan sürüm (version) gerekli; yeni kayıt için 0");
}

std::string text_or_empty(const nlohmann::ordered_json& args, const char* name) {
    auto v = bridge_arg_or_null(args, name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

ExtServerBody write_body(nlohmann::ordered_json value, std::uint64_t if_version) {
    ExtServerBody b;
    b.kind = ExtServerBody::Kind::Json;
    b.json = nlohmann::ordered_json::object();
    b.json["value"] = std::move(value);
    b.json["ifVersion"] = if_version;
    return b;
}

// The calls at the service under way, by extension id.
core::ctx::KeyedGate& server_calls_under_way() {
    static core::ctx::KeyedGate gate(k_server_calls_per_extension);
    return gate;
}

std::optional<std::int64_t> device_id_of(lib::App& app) {
    auto sync = app.states().get<sync::SyncFeature>();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

// `contentType` when it is shorter than 100 bytes of visible ASCII and spaces.

#define VL_BRIDGE_TRY(expr)                                                  \
    ({                                                                       \
        auto vl_bridge_r = (expr);                                           \
        if (!vl_bridge_r) return std::unexpected(std::move(vl_bridge_r.error())); \
        std::move(*vl_bridge_r);                                             \
    })

}  // namespace

void ext_server_answer_blocking(const std::string& ext_id, std::move_only_function<BridgeOutcome()> work,
                                BridgeDone done) {
    auto ticket = server_calls_under_way().enter(ext_id);
    if (!ticket) {
        done.set(bridge_fail("busy", "Bu uzantının çok sayıda sunucu çağrısı sürüyor; biri bitince yeniden dene"));
        return;
    }
    bridge_answer_blocking([work = std::move(work), ticket = std::move(ticket)]() mutable {
        auto out = work();
        ticket.reset();
        return out;
    }, std::move(done));
}

std::string ext_percent_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

BridgeResult<ServiceRequest> service_request(const BridgeCall& c, const InstallEntry& entry) {
    ServiceRequest r;
    r.call.ext_id = c.ext_id;
    r.call.background = c.background;
    const auto& a = c.args;
    const std::string& m = c.method;
    if (m == "storage.get" || m == "shared.getOwn") {
        const std::string key = VL_BRIDGE_TRY(bridge_arg_str(a, m == "storage.get" ? "key" : "name"));
        r.call.method = "GET";
        r.call.path = (m == "storage.get" ? "kv/" : "shared/") + ext_percent_encode(key);
        r.not_found_null = true;
    } else if (m == "storage.set") {
        auto value = bridge_arg_or_null(a, "value");
        const auto version = VL_BRIDGE_TRY(read_if_version(a));
        const std::string key = VL_BRIDGE_TRY(bridge_arg_str(a, "key"));
        r.call.method = "PUT";
        r.call.path = "kv/" + ext_percent_encode(key);
        r.call.body = write_body(std::move(value), version);
    } else if (m == "storage.delete") {
        const std::string key = VL_BRIDGE_TRY(bridge_arg_str(a, "key"));
        const auto version = VL_BRIDGE_TRY(read_if_version(a));
        r.call.method = "DELETE";
        r.call.path = "kv/" + ext_percent_encode(key) + "?ifVersion=" + std::to_string(version);
    } else if (m == "storage.list") {
        r.call.method = "GET";
        r.call.path = "kv?prefix=" + ext_percent_encode(text_or_empty(a, "prefix")) +
                      "&after=" + ext_percent_encode(text_or_empty(a, "after"));
    } else if (m == "shared.set") {
        const std::string name = VL_BRIDGE_TRY(bridge_arg_str(a, "name"));
        auto value = bridge_arg_or_null(a, "value");
        const auto version = VL_BRIDGE_TRY(read_if_version(a));
        r.call.method = "PUT";
        r.call.path = "shared/" + ext_percent_encode(name);
        r.call.body = write_body(std::move(value), version);
    } else if (m == "shared.get") {
        const std::string from = VL_BRIDGE_TRY(bridge_arg_str(a, "from"));
        const std::string name = VL_BRIDGE_TRY(bridge_arg_str(a, "name"));
        r.call.method = "GET";
        r.call.path = "shared/" + ext_percent_encode(from) + "/" + ext_percent_encode(name);
    } else if (m == "me") {
        r.call.method = "GET";
        r.call.path = "me";
    } else {  // server
        std::string verb = "GET";
        if (auto v = bridge_arg_or_null(a, "method"); v.is_string()) verb = v.get<std::string>();
        for (char& ch : verb)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (verb != "GET" && verb != "PUT" && verb != "POST" && verb != "PATCH" && verb != "DELETE")
            return bridge_fail("bad_request", "geçersiz yöntem");
        const std::string given = VL_BRIDGE_TRY(bridge_arg_str(a, "path"));
        const std::string path = VL_BRIDGE_TRY(ext_rel_path_ok(given));
        // Again on the path that goes out, whatever road the call came by.
        if (auto ok = ext_check_method_permission(entry, server_path_need(verb, path)); !ok)
            return std::unexpected(std::move(ok.error()));
        std::optional<std::string> bytes;
        if (auto b64 = bridge_arg_or_null(a, "bodyBase64"); b64.is_string()) {
            auto decoded = core::secret_store::b64_decode(b64.get<std::string>());
            if (!decoded) return bridge_fail("bad_request", "bodyBase64 geçersiz");
            bytes.emplace(decoded->begin(), decoded->end());
        }
        const auto type = bridge_body_content_type(a);
        if (path.starts_with("handles/vly_")) {
            std::optional<nlohmann::ordered_json> body;
            if (a.is_object() && a.contains("body")) body = a["body"];
            r.local = sync_files::HandleCall{c.ext_id, verb, path, std::move(bytes), std::move(body), type};
            return r;
        }
        if (bytes) {
            r.call.body.kind = ExtServerBody::Kind::Bytes;
            r.call.body.bytes = std::move(*bytes);
            r.call.body.content_type = type.value_or("application/octet-stream");
        } else if (a.is_object() && a.contains("body")) {
            r.call.body.kind = ExtServerBody::Kind::Json;
            r.call.body.json = a["body"];
        }
        r.call.method = verb;
        r.call.path = path;
        r.raw = verb == "GET" && bridge_arg_or_null(a, "raw") == true;
        r.whole = true;
    }
    return r;
}

void ext_server_body_call(lib::App& app, ExtServerCall call, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    call.device_id = device_id_of(app);
    lib::App* a = &app;
    const std::string ext_id = call.ext_id;
    ext_server_answer_blocking(ext_id, [a, state, c = std::move(call)]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", "sunucuya ulaşılamadı: " + client.error().text());
        auto reply = ext_server_call(*state, **client, c, ext_confirm_asker(*a, *state, **client, c.ext_id),
                                     ext_notify_limit_asker(*a, *state, **client, c.ext_id));
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto converted = server_reply_to_result(*reply, false);
        if (!converted) return converted;
        return converted->contains("body") ? (*converted)["body"] : nlohmann::ordered_json(nullptr);
    }, std::move(done));
}

void ext_server_json_call(lib::App& app, const BridgeCall& call, std::string method, std::string path,
                          std::optional<nlohmann::ordered_json> body, BridgeDone done) {
    ExtServerCall c;
    c.ext_id = call.ext_id;
    c.method = std::move(method);
    c.path = std::move(path);
    c.background = call.background;
    if (body) {
        c.body.kind = ExtServerBody::Kind::Json;
        c.body.json = std::move(*body);
    }
    ext_server_body_call(app, std::move(c), std::move(done));
}

void ext_service_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto request = service_request(call, entry);
    if (!request) {
        done.set(std::unexpected(std::move(request.error())));
        return;
    }
    if (request->local) {
        ext_sync_handle_method(app, std::move(*request->local), std::move(done));
        return;
    }
    auto state = app.states().get<ExtState>();
    request->call.device_id = device_id_of(app);
    lib::App* a = &app;
    ext_server_answer_blocking(call.ext_id, [a, state, r = std::move(*request)]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", "sunucuya ulaşılamadı: " + client.error().text());
        auto reply = ext_server_call(*state, **client, r.call, ext_confirm_asker(*a, *state, **client, r.call.ext_id),
                                     ext_notify_limit_asker(*a, *state, **client, r.call.ext_id));
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto converted = server_reply_to_result(*reply, r.raw);
        if (!converted) {
            if (r.not_found_null && converted.error().code == "not_found") return nullptr;
            return converted;
        }
        if (r.whole) return converted;
        return converted->contains("body") ? (*converted)["body"] : nlohmann::ordered_json(nullptr);
    }, std::move(done));
}

}  // namespace velorn::app::ext
