#include "core/src/kvm/ctl/device_records.hpp"

#include <algorithm>

#include "core/src/grants/key_forms.hpp"

namespace velorn::core::kvm::ctl {
namespace {

std::optional<std::int64_t> record_id(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto id = record.find("deviceId");
    if (id == record.end() || !id->is_number_integer()) return std::nullopt;
    // Above the signed range a number would wrap onto another id.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return std::nullopt;
    return id->get<std::int64_t>();
}

}  // namespace

std::vector<DeviceScreen> kvm_record_screens(const nlohmann::json& record) {
    std::vector<DeviceScreen> list;
    if (!record.is_object()) return list;
    const auto sc = record.find("screens");
    if (sc == record.end() || !sc->is_array()) return list;
    std::size_t seen = 0;
    for (const auto& x : *sc) {
        if (seen++ >= 16) break;
        if (!x.is_object()) continue;
        const auto num = [&](const char* k) -> std::optional<std::int64_t> {
            const auto it = x.find(k);
            if (it == x.end() || !it->is_number_integer()) return std::nullopt;
            const auto v = it->get<std::int64_t>();
            if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
            return v;
        };
        const auto ox = num("x"), oy = num("y"), ow = num("w"), oh = num("h");
        if (!ox || !oy || !ow || !oh) continue;
        if (*ow <= 0 || *oh <= 0 || *ow > 65'535 || *oh > 65'535) continue;
        const auto coord = [](std::int64_t v) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(v, -k_screen_coord_limit, k_screen_coord_limit));
        };
        const auto sid = x.find("id");
        list.push_back({sid != x.end() && sid->is_string() ? sid->get<std::string>()
                                                           : (sid != x.end() ? sid->dump() : ""),
                        coord(*ox), coord(*oy), static_cast<std::int32_t>(*ow),
                        static_cast<std::int32_t>(*oh)});
    }
    return list;
}

std::map<std::int64_t, std::vector<DeviceScreen>> kvm_device_screens(
    const std::vector<nlohmann::json>& devices) {
    std::map<std::int64_t, std::vector<DeviceScreen>> screens;
    for (const auto& d : devices) {
        // A device listed twice is its first record, as `kvm_record_of` finds it.
        if (const auto id = record_id(d); id && !screens.contains(*id)) screens[*id] = kvm_record_screens(d);
    }
    return screens;
}

bool kvm_record_closed(const nlohmann::json& record) {
    if (!record.is_object()) return true;
    if (const auto on = record.find("online"); on != record.end() && on->is_boolean() && !on->get<bool>())
        return true;
    if (const auto caps = record.find("caps"); caps != record.end() && caps->is_object()) {
        const auto c = caps->find("controllable");
        if (c != caps->end() && c->is_boolean() && !c->get<bool>()) return true;
    }
    return false;
}

bool kvm_record_reachable(const nlohmann::json& record) {
    if (kvm_record_closed(record)) return false;
    const auto key = record.find("publicKey");
    return key != record.end() && key->is_string() &&
           grants::parse_peer_pubkey(key->get<std::string>()).has_value();
}

const nlohmann::json* kvm_record_of(const std::vector<nlohmann::json>& devices, std::int64_t device) {
    for (const auto& d : devices) {
        if (record_id(d) == device) return &d;
    }
    return nullptr;
}

std::string kvm_device_input_detail(const std::vector<nlohmann::json>& devices, std::int64_t device) {
    for (const auto& d : devices) {
        const auto id = d.find("deviceId");
        if (id == d.end() || !id->is_number_integer() || id->get<std::int64_t>() != device) continue;
        const auto caps = d.find("caps");
        if (caps != d.end() && caps->is_object()) {
            if (const auto ic = caps->find("input_controlled"); ic != caps->end()) return ic->dump();
        }
        return {};
    }
    return {};
}

}  // namespace velorn::core::kvm::ctl
