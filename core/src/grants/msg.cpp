#include "core/src/grants/msg.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/grants/ports.hpp"

namespace velorn::core::grants {

std::string write_grants_msg(const Grant* grant) {
    nlohmann::ordered_json j;
    j["k"] = "grants";
    j["version"] = grant ? grant->version : 0;
    j["features"] = grant ? grant->features.names() : std::vector<std::string>{};
    j["fp"] = grant ? grant->grantee_fp16 : std::string();
    if (grant && !grant->tunnel_ports.empty()) j["ports"] = grant->tunnel_ports;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<GrantsMsg> read_wire_msg(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    auto bad = [] { return fail("bad_message"); };
    if (!parsed || !parsed->is_object()) return bad();
    const auto& j = *parsed;
    auto k = j.find("k");
    if (k == j.end() || !k->is_string() || k->get_ref<const std::string&>() != "grants") return bad();
    GrantsMsg msg;
    auto version = j.find("version");
    if (version == j.end() || !version->is_number_unsigned()) return bad();
    msg.version = version->get<std::uint64_t>();
    auto features = j.find("features");
    if (features == j.end() || !features->is_array()) return bad();
    for (const auto& f : *features) {
        if (!f.is_string()) return bad();
        if (auto code = grant_feature_from_name(f.get_ref<const std::string&>())) msg.features.add(*code);
    }
    if (auto fp = j.find("fp"); fp != j.end()) {
        if (!fp->is_string()) return bad();
        msg.fp = fp->get<std::string>();
    }
    if (auto ports = j.find("ports"); ports != j.end()) {
        if (!ports->is_array()) return bad();
        for (const auto& p : *ports) {
            if (!p.is_number_unsigned() || p.get<std::uint64_t>() > 65535) return bad();
            msg.ports.push_back(static_cast<std::uint16_t>(p.get<std::uint64_t>()));
        }
        msg.ports = compact_ports(std::move(msg.ports));
    }
    return msg;
}

bool to_me_upsert(std::vector<ToMe>& to_me, std::int64_t granter, const std::string& name,
                  const GrantsMsg& msg) {
    auto it = std::find_if(to_me.begin(), to_me.end(), [&](const ToMe& t) { return t.granter == granter; });
    if (msg.version == 0) {
        if (it == to_me.end() || (it->features.empty() && it->other_features.empty())) return false;
        it->features = FeatureSet{};
        it->other_features.clear();
        it->src = "peer";
        return true;
    }
    ToMe record;
    record.granter = granter;
    record.name = cut_chars(name, 80);
    if (record.name.empty() && it != to_me.end()) record.name = it->name;
    record.features = msg.features;
    record.version = msg.version;
    record.fp16_of_me = msg.fp;
    record.src = "peer";
    record.tunnel_ports = msg.ports;
    if (it == to_me.end()) {
        to_me.push_back(std::move(record));
        return true;
    }
    if (msg.version < it->version || record == *it) return false;
    *it = std::move(record);
    return true;
}

bool grants_apply_msg(GrantsStore* store, DeviceDirectory& directory, std::int64_t device_id,
                      std::span<const std::uint8_t> bytes) {
    auto msg = read_wire_msg(bytes);
    if (!msg) return false;
    const std::string name = directory.with([&](const DirectoryData& d) {
        auto it = d.peers.find(device_id);
        return it == d.peers.end() ? std::string() : it->second.name;
    });
    if (!store) return true;
    const bool changed = store->with_grants([&](GrantsFile& g) {
        const GrantsFile before = g;
        const bool upserted = to_me_upsert(g.to_me, device_id, name, *msg);
        if (!(g == before)) (void)grants_save(store->folder(), g);
        return upserted;
    });
    if (changed) emit_grants_changed(device_id);
    return true;
}

std::string grants_msg_for_peer(GrantsStore* store, std::int64_t device_id) {
    if (!store) return {};
    return store->with_grants([&](const GrantsFile& g) {
        for (const auto& r : g.mine)
            if (r.grantee == device_id) return write_grants_msg(&r);
        return write_grants_msg(nullptr);
    });
}

void grants_send_to_peer(GrantsStore* store, std::int64_t device_id) {
    const std::string message = grants_msg_for_peer(store, device_id);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size());
    for (const auto& sender : grants_senders()) (void)(*sender)(device_id, bytes);
}

}  // namespace velorn::core::grants
