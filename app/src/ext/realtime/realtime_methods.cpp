#include "app/src/ext/realtime/realtime_methods.hpp"

#include <sodium.h>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

BridgeError not_joined_room() {
    return BridgeError{"not_joined", "Önce odaya bağlan (velorn.realtime.connect)", std::nullopt, std::nullopt};
}

// The sender of the extension's connection when `room` is among its joined rooms.
std::shared_ptr<HubSender> joined_room_sender(lib::App& app, const std::string& ext_id, const std::string& room) {
    auto table = app.states().get<RealtimeTable>();
    if (!table) return nullptr;
    std::lock_guard lock(table->mutex);
    auto it = table->conns.find(ext_id);
    if (it == table->conns.end()) return nullptr;
    std::lock_guard joined_lock(it->second.joined->mutex);
    if (!it->second.joined->rooms.contains(room)) return nullptr;
    return it->second.sender;
}

void realtime_fail(BridgeDone& done, std::string code, std::string message) {
    done.set(bridge_fail(std::move(code), std::move(message)));
}

void live_method(lib::App& app, const BridgeCall& call, BridgeDone done) {
    const std::string& m = call.method;
    if (call.background) return realtime_fail(done, "ui_only", m + " yalnız arayüzden çağrılır");
    const std::string room = VL_DONE_TRY(done, realtime_room_id_arg(call.args));
    if (m == "realtime.connect") {
        auto conn = realtime_conn_get(app, call.ext_id);
        auto joined = conn.joined;
        auto slot = std::make_shared<BridgeDone>(std::move(done));
        realtime_invoke(app, conn.sender, "Join", OJson::array({room}),
                        [slot, joined, room](BridgeResult<OJson> r) {
                            if (!r) {
                                slot->set(std::unexpected(std::move(r.error())));
                                return;
                            }
                            {
                                std::lock_guard lock(joined->mutex);
                                joined->rooms.insert(room);
                            }
                            if (r->is_object() && r->contains("room")) {
                                slot->set((*r)["room"]);
                            } else {
                                slot->set(std::move(*r));
                            }
                        });
        return;
    }
    OJson data = bridge_arg_or_null(call.args, "data");
    if (realtime_json_size(data) > 16'384) return realtime_fail(done, "message_too_large", "Mesaj en çok 16 KB");
    OJson arguments = OJson::array({room});
    if (m == "realtime.sendTo") arguments.push_back(VL_DONE_TRY(done, bridge_arg_str(call.args, "username")));
    arguments.push_back(std::move(data));
    auto sender = joined_room_sender(app, call.ext_id, room);
    if (!sender) {
        done.set(std::unexpected(not_joined_room()));
        return;
    }
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    realtime_invoke(app, std::move(sender), m == "realtime.send" ? "Send" : "SendTo", std::move(arguments),
                    [slot](BridgeResult<OJson> r) {
                        if (!r) {
                            slot->set(std::unexpected(std::move(r.error())));
                        } else {
                            slot->set(nullptr);
                        }
                    });
}

}  // namespace

std::size_t realtime_json_size(const OJson& value) {
    return value.dump(-1, ' ', false, OJson::error_handler_t::replace).size();
}

void ext_realtime_call(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    if (entry.copy_of) return realtime_fail(done, "not_for_copies", "Gerçek zamanlı odalar yalnız uygulamanın kendisi için");
    if (auto ok = ext_require_permission(entry, "velorn.realtime"); !ok) {
        done.set(std::unexpected(std::move(ok.error())));
        return;
    }
    const std::string& m = call.method;
    const OJson& a = call.args;
    if (m == "realtime.connect" || m == "realtime.send" || m == "realtime.sendTo") {
        live_method(app, call, std::move(done));
        return;
    }
    if (m == "realtime.create") {
        OJson body = OJson::object();
        for (const char* k : {"maxMembers", "joinByCode", "meta"}) {
            OJson v = bridge_arg_or_null(a, k);
            if (v.is_null()) continue;
            if (std::string_view(k) == "meta" && realtime_json_size(v) > 1024)
                return realtime_fail(done, "meta_too_large", "meta en çok 1 KB");
            body[k] = std::move(v);
        }
        ext_server_json_call(app, call, "POST", "realtime/rooms", std::move(body), std::move(done));
    } else if (m == "realtime.join") {
        const std::string given = VL_DONE_TRY(done, bridge_arg_str(a, "code"));
        const std::string code(trim_unicode_space(given));
        if (code.empty() || code.size() > 16 || !std::all_of(code.begin(), code.end(), ascii_alnum))
            return realtime_fail(done, "room_not_found", "Kod geçersiz");
        ext_server_json_call(app, call, "POST", "realtime/join", OJson{{"code", code}}, std::move(done));
    } else if (m == "realtime.get") {
        const std::string room = VL_DONE_TRY(done, realtime_room_id_arg(a));
        ext_server_json_call(app, call, "GET", "realtime/rooms/" + room, std::nullopt, std::move(done));
    } else if (m == "realtime.invite") {
        const std::string name = VL_DONE_TRY(done, bridge_username_arg(a));
        const std::string room = VL_DONE_TRY(done, realtime_room_id_arg(a));
        ext_server_json_call(app, call, "POST", "realtime/rooms/" + room + "/invite", OJson{{"username", name}},
                             std::move(done));
    } else if (m == "realtime.setState") {
        OJson state = bridge_arg_or_null(a, "state");
        if (realtime_json_size(state) > 65'536) return realtime_fail(done, "state_too_large", "Durum en çok 64 KB");
        const OJson version = bridge_arg_or_null(a, "ifVersion");
        const bool whole = version.is_number_unsigned() ||
                           (version.is_number_integer() && version.get<std::int64_t>() >= 0);
        if (!whole) return realtime_fail(done, "if_version_required", "Okunan stateVersion (ifVersion) gerekli");
        const std::string room = VL_DONE_TRY(done, realtime_room_id_arg(a));
        OJson body = OJson::object();
        body["state"] = std::move(state);
        body["ifVersion"] = version;
        ext_server_json_call(app, call, "PUT", "realtime/rooms/" + room + "/state", std::move(body), std::move(done));
    } else if (m == "realtime.leave") {
        const std::string room = VL_DONE_TRY(done, realtime_room_id_arg(a));
        std::shared_ptr<HubSender> sender;
        if (auto table = app.states().get<RealtimeTable>()) {
            std::lock_guard lock(table->mutex);
            if (auto it = table->conns.find(call.ext_id); it != table->conns.end()) {
                std::lock_guard joined_lock(it->second.joined->mutex);
                if (it->second.joined->rooms.erase(room)) sender = it->second.sender;
            }
        }
        lib::App* ap = &app;
        auto slot = std::make_shared<BridgeDone>(std::move(done));
        auto then = [ap, call, room, slot] {
            ext_server_json_call(*ap, call, "POST", "realtime/rooms/" + room + "/leave", std::nullopt, std::move(*slot));
        };
        if (!sender) {
            then();
            return;
        }
        realtime_invoke(app, std::move(sender), "Leave", OJson::array({room}),
                        [then](BridgeResult<OJson>) { then(); });
    } else {
        realtime_fail(done, "unknown_method", "bilinmeyen yöntem: " + m);
    }
}

void realtime_join_server(lib::App& app, const std::string& ext_id, const std::string& server_id,
                          std::optional<std::string> password, BridgeDone done) {
    auto conn = realtime_conn_get(app, ext_id);
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    auto kept = std::make_shared<std::optional<std::string>>(std::move(password));
    OJson arguments = OJson::array({server_id, *kept ? OJson(**kept) : OJson(nullptr)});
    realtime_invoke(app, conn.sender, "JoinServer", std::move(arguments),
                    [slot, kept, joined = conn.joined, server_id](BridgeResult<OJson> r) {
                        if (!r) {
                            if (*kept) sodium_memzero((*kept)->data(), (*kept)->size());
                            slot->set(std::unexpected(std::move(r.error())));
                            return;
                        }
                        {
                            std::lock_guard lock(joined->mutex);
                            joined->remove_server(server_id);
                            joined->servers.emplace(server_id, std::move(*kept));
                        }
                        slot->set(std::move(*r));
                    });
}

void realtime_send_server(lib::App& app, const std::string& ext_id, const std::string& server_id, OJson data,
                          BridgeDone done) {
    std::shared_ptr<HubSender> sender;
    if (auto table = app.states().get<RealtimeTable>()) {
        std::lock_guard lock(table->mutex);
        if (auto it = table->conns.find(ext_id); it != table->conns.end()) {
            std::lock_guard joined_lock(it->second.joined->mutex);
            if (it->second.joined->servers.contains(server_id)) sender = it->second.sender;
        }
    }
    if (!sender) return realtime_fail(done, "not_joined", "Önce sunucuya katıl (velorn.servers.join)");
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    realtime_invoke(app, std::move(sender), "SendServer", OJson::array({server_id, std::move(data)}),
                    [slot](BridgeResult<OJson> r) {
                        if (!r) {
                            slot->set(std::unexpected(std::move(r.error())));
                        } else {
                            slot->set(nullptr);
                        }
                    });
}

void realtime_leave_server(lib::App& app, const std::string& ext_id, const std::string& server_id,
                           std::function<void()> then) {
    std::shared_ptr<HubSender> sender;
    if (auto table = app.states().get<RealtimeTable>()) {
        std::lock_guard lock(table->mutex);
        if (auto it = table->conns.find(ext_id); it != table->conns.end()) {
            std::lock_guard joined_lock(it->second.joined->mutex);
            if (it->second.joined->remove_server(server_id)) sender = it->second.sender;
        }
    }
    if (!sender) {
        then();
        return;
    }
    realtime_invoke(app, std::move(sender), "LeaveServer", OJson::array({server_id}),
                    [then = std::move(then)](BridgeResult<OJson>) { then(); });
}

}  // namespace velorn::app::ext
