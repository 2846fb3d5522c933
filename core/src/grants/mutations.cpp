#include "core/src/grants/mutations.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/ports.hpp"
#include "core/src/grants/server_grants.hpp"

namespace velorn::core::grants {
namespace {

Grant* find(GrantsFile& grants, std::int64_t device_id) {
    for (auto& g : grants.mine)
        if (g.grantee == device_id) return &g;
    return nullptr;
}

void touch(Grant& g, const std::string& name, std::int64_t now_ms) {
    if (!name.empty()) g.grantee_name = cut_chars(name, 80);
    g.version = raised_version(g.version, now_ms);
    g.updated_at = now_ms;
    g.published = false;
}

}  // namespace

Result<bool> grants_set_feature(GrantsFile& grants, std::int64_t device_id, const std::string& name,
                                const std::optional<Key32>& key, GrantFeature feature, bool on,
                                std::int64_t now_ms) {
    Grant* g = find(grants, device_id);
    if (!on) {
        if (!g || !g->features.has(feature)) return false;
        g->features.remove(feature);
        touch(*g, name, now_ms);
        return true;
    }
    if (!key) return fail("no_key");
    if (!g) {
        Grant fresh;
        fresh.grantee = device_id;
        fresh.grantee_name = cut_chars(name, 80);
        fresh.grantee_pk = key_text(*key);
        fresh.grantee_fp16 = key_fp16(*key);
        fresh.features.add(feature);
        fresh.version = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 1));
        fresh.updated_at = now_ms;
        grants.mine.push_back(std::move(fresh));
        return true;
    }
    if (g->grantee_fp16.empty() || !fp16_equal(g->grantee_fp16, key_fp16(*key))) return fail("key_changed");
    if (g->features.has(feature)) return false;
    g->features.add(feature);
    touch(*g, name, now_ms);
    return true;
}

bool grants_repin_key(GrantsFile& grants, std::int64_t device_id, const std::string& name, const Key32& key,
                      std::int64_t now_ms) {
    Grant* g = find(grants, device_id);
    if (!g) return false;
    const std::string text = key_text(key);
    const std::string fp = key_fp16(key);
    if (!g->grantee_fp16.empty() && fp16_equal(g->grantee_fp16, fp) && g->grantee_pk == text) return false;
    g->grantee_pk = text;
    g->grantee_fp16 = fp;
    touch(*g, name, now_ms);
    return true;
}

Result<bool> grants_set_tunnel_ports(GrantsFile& grants, std::int64_t device_id,
                                     std::vector<std::uint16_t> ports, std::int64_t now_ms) {
    Grant* g = find(grants, device_id);
    if (!g) return fail("not_granted");
    ports = compact_ports(std::move(ports));
    FeatureSet features = g->features;
    if (ports.empty()) {
        features.remove(GrantFeature::Tunnel);
    } else {
        features.add(GrantFeature::Tunnel);
    }
    if (features == g->features && ports == g->tunnel_ports) return false;
    g->features = features;
    g->tunnel_ports = std::move(ports);
    touch(*g, std::string(), now_ms);
    return true;
}

}  // namespace velorn::core::grants
