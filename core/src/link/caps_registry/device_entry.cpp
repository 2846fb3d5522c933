#include "core/src/link/caps_registry/device_entry.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::link::caps_registry {
namespace {

using nlohmann::json;

const json* member(const json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int64_of(const json* v) {
    return v ? velorn::json_int64(*v) : std::nullopt;
}

bool same_record(const std::optional<PeerCapsRecord>& a, const std::optional<PeerCapsRecord>& b) {
    return a == b;
}

}  // namespace

std::optional<DeviceEntry> caps_device_entry_from_json(const json& item, std::int64_t own_id) {
    if (!item.is_object()) return std::nullopt;
    auto id = int64_of(member(item, "deviceId"));
    if (!id) return std::nullopt;
    DeviceEntry e;
    e.device_id = *id;
    const json* caps = member(item, "caps");
    if (const json* n = member(item, "name"); n && n->is_string()) e.name = n->get<std::string>();
    if (const json* p = member(item, "platform"); p && p->is_string()) {
        e.platform = p->get<std::string>();
    } else if (const json* cp = caps ? member(*caps, "platform") : nullptr; cp && cp->is_string()) {
        e.platform = cp->get<std::string>();
    }
    if (const json* link = member(item, "link")) e.link = caps_record_from_json(*link);
    if (const json* o = member(item, "online")) e.online = o->is_boolean() && o->get<bool>();
    if (caps) {
        if (const json* g = member(*caps, "grants"); g && g->is_number_unsigned()) e.grants = g->get<std::uint64_t>() > 0;
        if (const json* c = member(*caps, "controllable")) e.controllable = c->is_boolean() && c->get<bool>();
    }
    e.item = item;
    e.is_this = *id == own_id;
    return e;
}

std::optional<std::vector<DeviceEntry>> caps_device_list_from_json(const json& reply, std::int64_t own_id) {
    if (!reply.is_array()) return std::nullopt;
    std::vector<DeviceEntry> out;
    std::unordered_set<std::int64_t> seen;
    for (const auto& item : reply) {
        auto e = caps_device_entry_from_json(item, own_id);
        // A device listed again is the first listing's device: a second record would read as a change
        // at every fetch.
        if (e && seen.insert(e->device_id).second) out.push_back(std::move(*e));
    }
    return out;
}

// Lookups by id, not by scanning: the service decides how long the lists are.
std::vector<std::int64_t> caps_changed_peers(const std::vector<DeviceEntry>& before,
                                             const std::vector<DeviceEntry>& now) {
    std::unordered_map<std::int64_t, const DeviceEntry*> previous;
    for (const auto& p : before) previous.emplace(p.device_id, &p);  // the first one found
    std::unordered_set<std::int64_t> present;
    for (const auto& e : now) present.insert(e.device_id);
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> listed;
    for (const auto& e : now) {
        if (e.is_this) continue;
        auto it = previous.find(e.device_id);
        const DeviceEntry* prev = it == previous.end() ? nullptr : it->second;
        if (!prev || !same_record(prev->link, e.link) || prev->grants != e.grants ||
            prev->controllable != e.controllable) {
            out.push_back(e.device_id);
            listed.insert(e.device_id);
        }
    }
    for (const auto& p : before) {
        if (p.is_this || present.contains(p.device_id)) continue;
        if (listed.insert(p.device_id).second) out.push_back(p.device_id);
    }
    return out;
}

std::optional<nlohmann::ordered_json> caps_self_body(const json& item, const std::string& public_key,
                                                     nlohmann::ordered_json payload, std::uint32_t proto_ver) {
    if (public_key.empty()) return std::nullopt;
    const json* caps = member(item, "caps");
    if (!caps || !caps->is_object()) return std::nullopt;
    const json* platform = member(*caps, "platform");
    if (!platform || !platform->is_string()) return std::nullopt;
    auto out_caps = parse_ordered_json(caps->dump());
    if (!out_caps) return std::nullopt;
    for (const char* flag : k_access_flags) out_caps->erase(flag);
    (*out_caps)["grants"] = 1;
    (*out_caps)["protoVer"] = proto_ver;
    const json* screens = member(item, "screens");
    auto out_screens = screens && screens->is_array()
                           ? parse_ordered_json(screens->dump())
                           : Result<nlohmann::ordered_json>(nlohmann::ordered_json::array());
    if (!out_screens) return std::nullopt;
    nlohmann::ordered_json body;
    body["publicKey"] = public_key;
    body["caps"] = std::move(*out_caps);
    body["screens"] = std::move(*out_screens);
    body["link"] = std::move(payload);
    return body;
}

}  // namespace velorn::core::link::caps_registry
