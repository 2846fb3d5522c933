#include "core/src/grants/view.hpp"

#include <nlohmann/json.hpp>

#include "core/src/grants/queries.hpp"

namespace velorn::core::grants {
namespace {

using nlohmann::ordered_json;

ordered_json names_of(const FeatureSet& set) {
    ordered_json a = ordered_json::array();
    for (const auto& n : set.names()) a.push_back(n);
    return a;
}

}  // namespace

ordered_json build_grants_view(GrantsStore* store, DeviceDirectory& directory) {
    return directory.with([&](const DirectoryData& dir) {
        GrantsFile grants = store ? store->grants_copy() : GrantsFile{};
        ordered_json view;
        view["mine"] = ordered_json::array();
        for (const auto& g : grants.mine) {
            ordered_json v;
            v["grantee"] = g.grantee;
            v["granteeName"] = g.grantee_name;
            v["granteePk"] = g.grantee_pk;
            v["granteeFp16"] = g.grantee_fp16;
            v["features"] = names_of(g.features);
            v["version"] = g.version;
            v["updatedAt"] = g.updated_at;
            v["published"] = g.published;
            if (!g.tunnel_ports.empty()) v["tunnelPorts"] = g.tunnel_ports;
            bool changed = false;
            if (auto it = dir.peers.find(g.grantee); it != dir.peers.end() && !it->second.fingerprint.empty())
                changed = !fp16_equal(it->second.fingerprint, g.grantee_fp16);
            v["keyChanged"] = changed;
            view["mine"].push_back(std::move(v));
        }
        view["toMe"] = ordered_json::array();
        for (const auto& t : grants.to_me) {
            ordered_json v;
            v["granter"] = t.granter;
            std::string name = t.name;
            if (name.empty())
                if (auto it = dir.peers.find(t.granter); it != dir.peers.end()) name = it->second.name;
            v["name"] = name;
            v["features"] = names_of(t.features);
            v["version"] = t.version;
            v["stale"] = dir.own_fp16 && !t.fp16_of_me.empty() && !fp16_equal(*dir.own_fp16, t.fp16_of_me);
            if (!t.tunnel_ports.empty()) v["tunnelPorts"] = t.tunnel_ports;
            view["toMe"].push_back(std::move(v));
        }
        const UsageMap usage = store ? store->usage_copy() : UsageMap{};
        view["usage"] = write_usage_map(usage);
        view["server"] = dir.server_status.empty() ? std::string("unknown") : dir.server_status;
        ordered_json offerable = ordered_json::array();
        for (auto f : supported_features()) offerable.push_back(std::string(grant_feature_name(f)));
        view["offerable"] = std::move(offerable);
        return view;
    });
}

ordered_json build_grants_view() { return build_grants_view(grants_store().get(), device_directory()); }

}  // namespace velorn::core::grants
