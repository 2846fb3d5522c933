#include "app/src/link/pair/pair_states.hpp"

namespace velorn::app::link::pair {
namespace {

using cr::CapKey;
using core::grants::GrantFeature;

enum class GrantBy : std::uint8_t { None, ASide, BSide };

struct PairRule {
    CapKey feature;
    std::vector<CapKey> a_keys;
    std::vector<CapKey> b_keys;
    GrantBy grant;
    GrantFeature grant_feature;
    bool weak_over_ws;
};

const std::vector<PairRule>& rules() {
    using K = CapKey;
    using G = GrantFeature;
    static const std::vector<PairRule> k_rules = {
        {K::TransportRtc, {K::TransportRtc}, {K::TransportRtc}, GrantBy::None, G::Input, false},
        {K::TransportLanBulk, {K::TransportLanBulk}, {K::TransportLanBulk}, GrantBy::None, G::Input, false},
        {K::TransportLanDirect, {K::TransportLanDirect}, {K::TransportLanDirect}, GrantBy::None, G::Input, false},
        {K::InputControl, {K::InputControl}, {K::InputControlled}, GrantBy::BSide, G::Input, false},
        {K::ClipText, {K::ClipText}, {K::ClipText}, GrantBy::BSide, G::Clipboard, false},
        {K::ClipFilesPaste, {K::ClipFilesSource}, {K::ClipFilesPaste}, GrantBy::BSide, G::Files, true},
        {K::ClipDragDrop, {K::ClipFilesSource, K::ClipDragDrop}, {K::ClipFilesPaste, K::ClipDragDrop}, GrantBy::BSide,
         G::Files, true},
        {K::AudioSend, {K::AudioSend}, {K::AudioPlay}, GrantBy::ASide, G::Audio, true},
        {K::AudioMuteLocal, {K::AudioSend, K::AudioMuteLocal}, {K::AudioPlay}, GrantBy::ASide, G::Audio, true},
        {K::AudioDuckSelf, {K::AudioSend}, {K::AudioPlay, K::AudioDuckSelf}, GrantBy::ASide, G::Audio, true},
        {K::ScreenSend, {K::ScreenSend}, {K::ScreenView}, GrantBy::ASide, G::Screen, true},
        {K::ScreenBorderless, {K::ScreenSend, K::ScreenBorderless}, {K::ScreenView}, GrantBy::ASide, G::Screen, true},
        {K::MicSend, {K::MicSend}, {K::MicVirtual}, GrantBy::BSide, G::Mic, true},
        {K::DriveBrowse, {K::DriveShare}, {K::DriveBrowse}, GrantBy::ASide, G::Drive, true},
        {K::DriveMount, {K::DriveShare}, {K::DriveBrowse, K::DriveMount}, GrantBy::ASide, G::Drive, true},
        {K::UsbIpExport, {K::UsbIpExport}, {K::UsbIpImport}, GrantBy::ASide, G::Drive, true},
    };
    return k_rules;
}

cr::Cap unsupported(const char* code) { return cr::CapUnsupported{cr::Reason{code, {}}, std::nullopt}; }

PairState judge(const PairRule& rule, PairDir dir, const PairInput& in, bool transport) {
    if (!in.peer_record) {
        if (auto android = cr::caps_android_no_link(in.peer_platform))
            return PairBlocked{PairSide::Remote, in.peer_name, *android};
        return PairTooOld{"0.3.7"};
    }
    const auto& local_keys = dir == PairDir::AtoB ? rule.a_keys : rule.b_keys;
    const auto& remote_keys = dir == PairDir::AtoB ? rule.b_keys : rule.a_keys;
    for (CapKey k : local_keys) {
        auto it = in.self_record.features.find(k);
        if (it == in.self_record.features.end()) return PairBlocked{PairSide::Local, in.self_name, unsupported("probe_failed")};
        if (!std::holds_alternative<cr::CapSupported>(it->second)) return PairBlocked{PairSide::Local, in.self_name, it->second};
    }
    for (CapKey k : remote_keys) {
        auto it = in.peer_record->features.find(k);
        if (it != in.peer_record->features.end()) {
            if (!std::holds_alternative<cr::CapSupported>(it->second))
                return PairBlocked{PairSide::Remote, in.peer_name, it->second};
            continue;
        }
        if (in.peer_record->unknown.contains(std::string(cr::cap_key_name(k))))
            return PairBlocked{PairSide::Remote, in.peer_name, unsupported("peer_unknown_state")};
        return PairTooOld{"0.3.7"};
    }
    if (!transport && !in.peer_has_grants) return PairTooOld{"0.3.9"};
    if (rule.grant != GrantBy::None) {
        const bool local_grants = (rule.grant == GrantBy::ASide) == (dir == PairDir::AtoB);
        if (local_grants && !in.granted_to_peer.has(rule.grant_feature)) return PairNeedsConsent{PairSide::Local};
        if (!local_grants && !in.granted_by_peer.has(rule.grant_feature)) return PairNeedsConsent{PairSide::Remote};
    }
    if (rule.weak_over_ws && in.path == std::optional<std::string>("ws")) return PairTooWeak{"ws"};
    return PairReady{};
}

const char* side_name(PairSide s) { return s == PairSide::Local ? "local" : "remote"; }

}  // namespace

std::vector<PairEntry> caps_pair_states(const PairInput& input) {
    std::vector<PairEntry> out;
    const auto& all = rules();
    for (std::size_t i = 0; i < all.size(); ++i)
        for (PairDir dir : {PairDir::AtoB, PairDir::BtoA}) out.push_back({all[i].feature, dir, judge(all[i], dir, input, i < 3)});
    return out;
}

nlohmann::ordered_json pair_entry_to_json(const PairEntry& entry) {
    nlohmann::ordered_json state;
    std::visit(
        [&state](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PairReady>) {
                state["state"] = "ready";
            } else if constexpr (std::is_same_v<T, PairBlocked>) {
                state["state"] = "blocked";
                state["side"] = side_name(s.side);
                state["deviceName"] = s.device_name;
                state["cap"] = cr::cap_to_json_value(s.cap);
            } else if constexpr (std::is_same_v<T, PairNeedsConsent>) {
                state["state"] = "needs_consent";
                state["side"] = side_name(s.side);
            } else if constexpr (std::is_same_v<T, PairTooWeak>) {
                state["state"] = "transport_too_weak";
                state["path"] = s.path;
            } else {
                state["state"] = "peer_too_old";
                state["min"] = s.min;
            }
        },
        entry.state);
    nlohmann::ordered_json j;
    j["feature"] = cr::cap_key_name(entry.feature);
    j["dir"] = entry.dir == PairDir::AtoB ? "ato_b" : "bto_a";
    j["state"] = std::move(state);
    return j;
}

}  // namespace velorn::app::link::pair
