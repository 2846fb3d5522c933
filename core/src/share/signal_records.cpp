#include "core/src/share/signal_records.hpp"

#include <nlohmann/json.hpp>

namespace velorn::core::share {
namespace {

using PayloadJson = nlohmann::json;

// A user name or credential: text, or empty for absent or null; nullopt for another type.
std::optional<std::string> optional_text(const PayloadJson* value) {
    if (value == nullptr || value->is_null()) return std::string();
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string member_text(const PayloadJson& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<link::rtc::IceServer>> p2p_ice_servers(const PayloadJson& ice_servers_in) {
    if (!ice_servers_in.is_array()) return fail("bad_args", "iceServersIn: not an array");
    std::vector<link::rtc::IceServer> out;
    for (std::size_t i = 0; i < ice_servers_in.size(); ++i) {
        const PayloadJson& in = ice_servers_in[i];
        const PayloadJson* urls = nullptr;
        const PayloadJson* username = nullptr;
        const PayloadJson* credential = nullptr;
        if (in.is_object()) {
            auto find = [&in](const char* key) -> const PayloadJson* {
                auto it = in.find(key);
                return it == in.end() ? nullptr : &*it;
            };
            urls = find("urls");
            username = find("username");
            credential = find("credential");
        } else if (in.is_array() && !in.empty() && in.size() <= 3) {
            urls = &in[0];
            if (in.size() > 1) username = &in[1];
            if (in.size() > 2) credential = &in[2];
        } else {
            return fail("bad_args", "iceServersIn[" + std::to_string(i) + "]: not a server");
        }
        if (urls == nullptr)
            return fail("bad_args", "iceServersIn[" + std::to_string(i) + "]: missing field `urls`");
        auto user = optional_text(username);
        auto secret = optional_text(credential);
        if (!user || !secret) {
            return fail("bad_args",
                        "iceServersIn[" + std::to_string(i) + "]: username or credential not a text");
        }
        link::rtc::IceServer server;
        if (urls->is_string()) {
            server.urls.push_back(urls->get<std::string>());
        } else if (urls->is_array()) {
            for (const PayloadJson& url : *urls)
                if (url.is_string()) server.urls.push_back(url.get<std::string>());
        }
        server.username = std::move(*user);
        server.credential = std::move(*secret);
        out.push_back(std::move(server));
    }
    return out;
}

SignalTexts p2p_read_signal(const PayloadJson& payload) {
    if (!payload.is_object()) return {};
    return {member_text(payload, "type"), member_text(payload, "session"), member_text(payload, "sdp")};
}

CandidateRecord p2p_read_candidate(const PayloadJson& payload) {
    CandidateRecord out;
    if (!payload.is_object()) return out;
    out.candidate = member_text(payload, "candidate");
    if (auto mid = payload.find("sdpMid"); mid != payload.end() && mid->is_string())
        out.sdp_mid = mid->get<std::string>();
    if (auto index = payload.find("sdpMLineIndex"); index != payload.end()) {
        if (index->is_number_unsigned()) {
            out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>() & 0xffff);
        } else if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
            out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::int64_t>() & 0xffff);
        }
    }
    return out;
}

nlohmann::ordered_json signal_description(std::string_view type, std::string_view session,
                                          std::string_view sdp) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = type;
    out["session"] = session;
    out["sdp"] = sdp;
    return out;
}

nlohmann::ordered_json signal_ice(std::string_view session, const CandidateRecord& candidate) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = "ice";
    out["session"] = session;
    out["candidate"] = candidate.candidate;
    out["sdpMid"] = candidate.sdp_mid ? nlohmann::ordered_json(*candidate.sdp_mid) : nlohmann::ordered_json();
    out["sdpMLineIndex"] = candidate.sdp_mline_index ? nlohmann::ordered_json(*candidate.sdp_mline_index)
                                                     : nlohmann::ordered_json();
    return out;
}

nlohmann::ordered_json signal_bye(std::string_view session) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = "bye";
    out["session"] = session;
    return out;
}

}  // namespace velorn::core::share
