#include "app/src/ext/bridge/methods/servers.hpp"

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/ext/realtime/realtime_methods.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

BridgeResult<std::string> server_id_arg(const OJson& args) {
    auto id = bridge_arg_str(args, "serverId");
    if (!id) return id;
    const bool ok = !id->empty() && id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!ok) return bridge_fail("bad_request", "serverId geçersiz");
    return id;
}

BridgeResult<OJson> create_body(const OJson& a) {
    const OJson name_arg = bridge_arg_or_null(a, "name");
    const std::string name(trim_unicode_space(name_arg.is_string() ? name_arg.get_ref<const std::string&>() : ""));
    const std::size_t chars = char_count(name);
    if (chars == 0 || chars > 60) return bridge_fail("bad_name", "Ad 1–60 karakter");
    std::string visibility = "public";
    if (const OJson v = bridge_arg_or_null(a, "visibility"); v.is_string()) {
        visibility = v.get<std::string>();
        if (visibility != "public" && visibility != "friends" && visibility != "password" && visibility != "invite")
            return bridge_fail("bad_visibility", "visibility: public | friends | password | invite");
    }
    OJson body = OJson::object();
    body["name"] = name;
    body["visibility"] = visibility;
    if (visibility == "password") {
        const OJson p = bridge_arg_or_null(a, "password");
        const std::string password = p.is_string() ? p.get<std::string>() : std::string();
        const std::size_t n = char_count(password);
        if (n < 4 || n > 100) return bridge_fail("bad_password", "Şifre 4–100 karakter");
        body["password"] = password;
    }
    const OJson players = bridge_arg_or_null(a, "maxPlayers");
    if (!players.is_null()) {
        const bool whole = players.is_number_unsigned() || (players.is_number_integer() && players.get<std::int64_t>() >= 0);
        if (!whole || players.get<std::int64_t>() < 1 || players.get<std::int64_t>() > 200)
            return bridge_fail("bad_request", "maxPlayers 1–200");
        body["maxPlayers"] = players;
    }
    return body;
}

}  // namespace

void ext_servers_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    if (entry.copy_of) {
        done.set(bridge_fail("not_for_copies", "Uzantı sunucuları yalnız uygulamanın kendisi için"));
        return;
    }
    if (auto ok = ext_require_permission(entry, "velorn.realtime"); !ok) {
        done.set(std::unexpected(std::move(ok.error())));
        return;
    }
    const std::string& m = call.method;
    const OJson& a = call.args;
    if (m == "servers.join" || m == "servers.send" || m == "servers.leave") {
        if (call.background) {
            done.set(bridge_fail("ui_only", m + " yalnız arayüzden çağrılır"));
            return;
        }
        const std::string id = VL_DONE_TRY(done, server_id_arg(a));
        if (m == "servers.join") {
            std::optional<std::string> password;
            if (const OJson p = bridge_arg_or_null(a, "password"); p.is_string()) password = p.get<std::string>();
            if (password && char_count(*password) > 100) {
                done.set(bridge_fail("bad_password", "Şifre en çok 100 karakter"));
                return;
            }
            realtime_join_server(app, call.ext_id, id, std::move(password), std::move(done));
        } else if (m == "servers.send") {
            OJson data = bridge_arg_or_null(a, "data");
            if (realtime_json_size(data) > 16'384) {
                done.set(bridge_fail("message_too_large", "Mesaj en çok 16 KB"));
                return;
            }
            realtime_send_server(app, call.ext_id, id, std::move(data), std::move(done));
        } else {
            auto slot = std::make_shared<BridgeDone>(std::move(done));
            realtime_leave_server(app, call.ext_id, id, [slot] { slot->set(nullptr); });
        }
        return;
    }
    if (m == "servers.list") {
        auto slot = std::make_shared<BridgeDone>(std::move(done));
        BridgeDone inner;
        inner.pending().on_ready([slot](const core::ctx::Joined<BridgeOutcome>& joined) {
            if (!joined) {
                slot->set(bridge_fail("error", joined.error().what));
            } else if (!*joined) {
                slot->set(*joined);
            } else {
                const OJson& body = **joined;
                slot->set(body.is_object() && body.contains("items") && body["items"].is_array() ? body["items"]
                                                                                                  : OJson::array());
            }
        });
        ext_server_json_call(app, call, "GET", "servers", std::nullopt, std::move(inner));
    } else if (m == "servers.create") {
        OJson body = VL_DONE_TRY(done, create_body(a));
        ext_server_json_call(app, call, "POST", "servers", std::move(body), std::move(done));
    } else if (m == "servers.delete") {
        const std::string id = VL_DONE_TRY(done, server_id_arg(a));
        if (call.background) {
            ext_server_json_call(app, call, "DELETE", "servers/" + id, std::nullopt, std::move(done));
            return;
        }
        lib::App* ap = &app;
        auto slot = std::make_shared<BridgeDone>(std::move(done));
        realtime_leave_server(app, call.ext_id, id, [ap, call, id, slot] {
            ext_server_json_call(*ap, call, "DELETE", "servers/" + id, std::nullopt, std::move(*slot));
        });
    } else if (m == "servers.invite") {
        const std::string name = VL_DONE_TRY(done, bridge_username_arg(a));
        const std::string id = VL_DONE_TRY(done, server_id_arg(a));
        ext_server_json_call(app, call, "POST", "servers/" + id + "/invite", OJson{{"username", name}}, std::move(done));
    } else {
        done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + m));
    }
}

}  // namespace velorn::app::ext
