#include "app/src/ext/realtime/hub/records.hpp"

#include <sodium.h>

#include <array>

#include "app/src/ext/bridge/args.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 16> k_hub_codes = {
    "message_too_large", "rate_limited",     "not_member",         "room_full",
    "room_not_found",    "not_joined",       "member_not_found",   "not_for_copies",
    "forbidden",         "server_not_found", "server_not_running", "friends_only",
    "bad_password",      "invite_only",      "server_full",        "server_unavailable"};

std::string trim_white(std::string_view s) { return std::string(trim_unicode_space(s)); }

}  // namespace

bool RealtimeJoined::remove_server(const std::string& server_id) {
    auto it = servers.find(server_id);
    if (it == servers.end()) return false;
    if (it->second) sodium_memzero(it->second->data(), it->second->size());
    servers.erase(it);
    return true;
}

std::string realtime_hub_url(std::string_view base, std::string_view token) {
    std::string out;
    if (base.starts_with("https://")) {
        out = "wss://" + std::string(base.substr(8));
    } else if (base.starts_with("http://")) {
        out = "ws://" + std::string(base.substr(7));
    } else {
        out = std::string(base);
    }
    out += "/api/ext/v1/x/realtime/hub?access_token=";
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (unsigned char c : token) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

BridgeError realtime_hub_error(std::string_view text) {
    if (text.find("permission_required") != std::string_view::npos) return permission_required_error("velorn.realtime");
    if (auto at = text.find("rejected:"); at != std::string_view::npos) {
        const std::string rest = trim_white(text.substr(at + 9));
        return BridgeError{"rejected", rest.empty() ? "Sunucu katılımı reddetti" : rest, std::nullopt, OJson{{"reason", rest}}};
    }
    for (auto code : k_hub_codes) {
        if (text.find(code) == std::string_view::npos) continue;
        std::string message(text);
        if (auto last = text.rfind("HubException: "); last != std::string_view::npos)
            message = std::string(text.substr(last + 14));
        return BridgeError{std::string(code), std::move(message), std::nullopt, std::nullopt};
    }
    return BridgeError{"hub_error", cut_chars(std::string(text), 300), std::nullopt, std::nullopt};
}

BridgeResult<std::string> realtime_room_id_arg(const OJson& args) {
    auto id = bridge_arg_str(args, "roomId");
    if (!id) return id;
    const bool ok = !id->empty() && id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!ok) return bridge_fail("bad_request", "roomId geçersiz");
    return id;
}

HubDispatchResult realtime_hub_dispatch(RealtimeJoined& joined, std::map<std::string, PendingInvocation>& pending,
                                        std::string_view record, const RealtimeEmit& emit) {
    const OJson j = parse_ordered_json_or_discarded(record);
    if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_number_unsigned()) return {};
    const auto type = j["type"].get<std::uint64_t>();
    const auto text_of = [&](const char* k) -> std::optional<std::string> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (type == 7) {
        const auto error = text_of("error");
        auto allow = j.find("allowReconnect");
        const bool reconnect = allow != j.end() && allow->is_boolean() && allow->get<bool>();
        if (error && !reconnect) return {HubOutcome::Failed, realtime_hub_error(*error)};
        return {HubOutcome::Reconnect, std::nullopt};
    }
    if (type == 3) {
        const std::string id = text_of("invocationId").value_or("");
        const auto error = text_of("error");
        auto found = pending.find(id);
        if (found == pending.end()) return {};
        PendingInvocation entry = std::move(found->second);
        pending.erase(found);
        if (auto* call = std::get_if<PendingCall>(&entry)) {
            if (error) {
                call->reply(std::unexpected(realtime_hub_error(*error)));
            } else {
                call->reply(j.contains("result") ? j["result"] : OJson(nullptr));
            }
        } else if (auto* room = std::get_if<PendingJoin>(&entry)) {
            if (!error) return {};
            const auto code = realtime_hub_error(*error).code;
            if (code != "room_full" && code != "not_member" && code != "room_not_found") return {};
            {
                std::lock_guard lock(joined.mutex);
                joined.rooms.erase(room->room_id);
            }
            emit("realtime.closed", OJson{{"roomId", room->room_id}, {"reason", code}});
        } else if (auto* server = std::get_if<PendingJoinServer>(&entry)) {
            if (!error) return {};
            const auto code = realtime_hub_error(*error).code;
            if (code == "rate_limited" || code == "hub_error") return {};
            {
                std::lock_guard lock(joined.mutex);
                joined.remove_server(server->server_id);
            }
            emit("server.closed", OJson{{"serverId", server->server_id}, {"reason", code}});
        }
        return {};
    }
    if (type == 1) {
        const std::string target = text_of("target").value_or("");
        OJson payload = nullptr;
        if (auto args = j.find("arguments"); args != j.end() && args->is_array() && !args->empty()) payload = (*args)[0];
        const auto member_text = [&](const char* k) -> std::optional<std::string> {
            if (!payload.is_object() || !payload.contains(k) || !payload[k].is_string()) return std::nullopt;
            return payload[k].get<std::string>();
        };
        if (target == "message" || target == "member" || target == "state") {
            emit("realtime." + target, payload);
        } else if (target == "closed") {
            if (auto room = member_text("roomId")) {
                std::lock_guard lock(joined.mutex);
                joined.rooms.erase(*room);
            }
            emit("realtime.closed", payload);
        } else if (target == "server.kicked" || target == "server.closed") {
            if (auto server = member_text("serverId")) {
                std::lock_guard lock(joined.mutex);
                joined.remove_server(*server);
            }
            emit(target, payload);
        } else if (target == "server.message") {
            emit(target, payload);
        }
    }
    return {};
}

std::vector<std::pair<std::string, OJson>> realtime_server_rejoin_args(RealtimeJoined& joined) {
    std::vector<std::pair<std::string, OJson>> out;
    std::lock_guard lock(joined.mutex);
    for (const auto& [id, password] : joined.servers) out.emplace_back(id, password ? OJson(*password) : OJson(nullptr));
    return out;
}

}  // namespace velorn::app::ext
