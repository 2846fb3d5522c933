#include "core/src/grants/queries.hpp"

#include <nlohmann/json.hpp>

#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/hooks.hpp"

namespace velorn::core::grants {
namespace {

const Grant* find_grant(const GrantsFile& g, std::int64_t device_id) {
    for (const auto& r : g.mine)
        if (r.grantee == device_id) return &r;
    return nullptr;
}

std::optional<ToMe> to_me_of_this_device(GrantsStore* store, DeviceDirectory& directory,
                                         std::int64_t device_id) {
    const auto own = directory.with([](const DirectoryData& d) { return d.own_fp16; });
    if (!store) return std::nullopt;
    auto record = store->with_grants([&](const GrantsFile& g) -> std::optional<ToMe> {
        for (const auto& t : g.to_me)
            if (t.granter == device_id) return t;
        return std::nullopt;
    });
    if (!record) return std::nullopt;
    if (own && !record->fp16_of_me.empty() && !fp16_equal(*own, record->fp16_of_me)) return std::nullopt;
    return record;
}

}  // namespace

std::optional<Grant> grant_for_peer(GrantsStore* store, std::int64_t device_id) {
    if (!store) return std::nullopt;
    return store->with_grants([&](const GrantsFile& g) -> std::optional<Grant> {
        if (const Grant* r = find_grant(g, device_id)) return *r;
        return std::nullopt;
    });
}

std::optional<Key32> grant_peer_key(GrantsStore* store, std::int64_t device_id) {
    auto g = grant_for_peer(store, device_id);
    if (!g) return std::nullopt;
    auto key = parse_peer_pubkey(g->grantee_pk);
    if (!key) return std::nullopt;
    return *key;
}

bool grant_key_matches(const Grant& grant, const Key32& key) {
    if (!grant.grantee_pk.empty()) {
        std::string_view stored = grant.grantee_pk;
        while (!stored.empty() && std::isspace(static_cast<unsigned char>(stored.front())))
            stored.remove_prefix(1);
        while (!stored.empty() && std::isspace(static_cast<unsigned char>(stored.back())))
            stored.remove_suffix(1);
        return key_text(key) == stored;
    }
    return !grant.grantee_fp16.empty() && fp16_equal(grant.grantee_fp16, key_fp16(key));
}

GrantCheck grant_allows(GrantsStore* store, std::int64_t device_id, const Key32& key, GrantFeature feature) {
    if (!store) return GrantCheck::NotGranted;
    return store->with_grants([&](const GrantsFile& g) {
        const Grant* r = find_grant(g, device_id);
        if (!r || !r->features.has(feature)) return GrantCheck::NotGranted;
        auto pinned = parse_peer_pubkey(r->grantee_pk);
        if (!pinned || *pinned != key) return GrantCheck::KeyChanged;
        if (r->grantee_fp16.empty() || !fp16_equal(r->grantee_fp16, key_fp16(key)))
            return GrantCheck::KeyChanged;
        return GrantCheck::Allowed;
    });
}

std::string_view grant_refusal_word(GrantCheck check) {
    switch (check) {
        case GrantCheck::NotGranted:
            return "not_granted";
        case GrantCheck::KeyChanged:
            return "key_changed";
        case GrantCheck::Allowed:
            break;
    }
    return "";
}

bool grant_any_has_feature(GrantsStore* store, GrantFeature feature) {
    if (!store) return false;
    return store->with_grants([&](const GrantsFile& g) {
        return std::any_of(g.mine.begin(), g.mine.end(),
                           [&](const Grant& r) { return r.features.has(feature); });
    });
}

FeatureSet grants_to_me(GrantsStore* store, DeviceDirectory& directory, std::int64_t device_id) {
    auto r = to_me_of_this_device(store, directory, device_id);
    return r ? r->features : FeatureSet{};
}

std::vector<std::uint16_t> tunnel_ports_to_me(GrantsStore* store, DeviceDirectory& directory,
                                              std::int64_t device_id) {
    auto r = to_me_of_this_device(store, directory, device_id);
    if (!r || !r->features.has(GrantFeature::Tunnel)) return {};
    return r->tunnel_ports;
}

std::string usage_key(std::int64_t device_id) { return std::to_string(device_id); }

Usage usage_flags(GrantsStore* store, std::int64_t device_id) {
    if (!store) return Usage{};
    return store->with_usage([&](const UsageMap& m) {
        auto it = m.find(usage_key(device_id));
        return it == m.end() ? Usage{} : it->second;
    });
}

std::vector<GrantFeature> supported_features() {
    std::vector<GrantFeature> out;
    for (std::uint8_t code : ctx::core_feature_list())
        if (code < k_grant_feature_names.size()) out.push_back(static_cast<GrantFeature>(code));
    return out;
}

void set_local_key_fingerprint(DeviceDirectory& directory, const Key32& own_key) {
    std::string fp = key_fp16(own_key);
    directory.with([&](DirectoryData& d) { d.own_fp16 = std::move(fp); });
}

void emit_grants_changed(std::int64_t device_id) {
    ctx::core_emit("grants:changed", nlohmann::ordered_json{{"deviceId", device_id}});
    for (const auto& listener : grants_change_listeners()) (*listener)(device_id);
}

}  // namespace velorn::core::grants
