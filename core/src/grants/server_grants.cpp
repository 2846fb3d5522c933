#include "core/src/grants/server_grants.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/src/base/json_int.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/grants/ports.hpp"

namespace velorn::core::grants {
namespace {

using nlohmann::json;

std::optional<std::int64_t> read_id(const json& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? std::nullopt : json_int64(*it);
}

FeatureSet read_features(const json& item) {
    auto it = item.find("features");
    if (it == item.end() || !it->is_array()) return {};
    FeatureSet set;
    for (const auto& e : *it) {
        if (!e.is_string()) return {};
        if (auto f = grant_feature_from_name(e.get_ref<const std::string&>())) set.add(*f);
    }
    return set;
}

std::vector<std::uint16_t> read_server_ports(const json& item) {
    auto params = item.find("params");
    if (params == item.end() || !params->is_object()) return {};
    auto tunnel = params->find("tunnel");
    if (tunnel == params->end() || !tunnel->is_object()) return {};
    auto ports = tunnel->find("ports");
    if (ports == tunnel->end() || !ports->is_array()) return {};
    std::vector<std::uint16_t> out;
    for (const auto& p : *ports)
        if (p.is_number_unsigned() && p.get<std::uint64_t>() < 65536)
            out.push_back(static_cast<std::uint16_t>(p.get<std::uint64_t>()));
    return compact_ports(std::move(out));
}

void remember_name(const json& item, const char* key, std::int64_t id, NameMap& names) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return;
    std::string name = cut_chars(it->get<std::string>(), 80);
    if (!name.empty()) names[id] = std::move(name);
}

bool fp_match(const std::string& service_fp, const std::string& local_fp) {
    return !service_fp.empty() && fp16_equal(service_fp, local_fp);
}

// Those of `keep` that also occur in `allowed`, in `keep`'s order.
std::vector<std::uint16_t> ports_within(const std::vector<std::uint16_t>& keep,
                                        const std::vector<std::uint16_t>& allowed) {
    std::vector<std::uint16_t> out;
    for (auto p : keep)
        if (std::find(allowed.begin(), allowed.end(), p) != allowed.end()) out.push_back(p);
    return out;
}

// The first row for each device, as a search from the front finds it: the service's answer can hold
// up to a million rows, and the merges run under the grants lock.
std::unordered_map<std::int64_t, const ServerGrantRow*> first_row_by_device(const std::vector<ServerGrantRow>& rows) {
    std::unordered_map<std::int64_t, const ServerGrantRow*> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.emplace(r.device_id, &r);
    return out;
}

}  // namespace

std::uint64_t raised_version(std::uint64_t version, std::int64_t now_ms) {
    const std::uint64_t next = version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
    const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
    return std::max(next, now);
}

Result<ServerGrants> parse_server_grants(const json& answer, std::int64_t own_device_id) {
    if (!answer.is_object()) return fail("bad_answer", "not an object");
    auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) return fail("bad_answer", "no items");
    ServerGrants out;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto granter = read_id(item, "granterDeviceId");
        auto grantee = read_id(item, "granteeDeviceId");
        if (!granter || !grantee) continue;
        ServerGrantRow row;
        row.features = read_features(item);
        if (auto fp = item.find("granteeKeyFingerprint"); fp != item.end() && fp->is_string())
            row.fingerprint = cut_chars(fp->get<std::string>(), 64);
        if (auto v = item.find("version"); v != item.end() && v->is_number_unsigned())
            row.version = v->get<std::uint64_t>();
        row.ports = read_server_ports(item);
        if (*granter == own_device_id && *grantee != own_device_id) {
            row.device_id = *grantee;
            out.mine.push_back(std::move(row));
            remember_name(item, "granteeName", *grantee, out.names);
        } else if (*grantee == own_device_id && *granter != own_device_id) {
            row.device_id = *granter;
            out.to_me.push_back(std::move(row));
            remember_name(item, "granterName", *granter, out.names);
        }
    }
    return out;
}

ServerGrantRow push_row(const Grant& g) {
    return {g.grantee_fp16, g.tunnel_ports, g.grantee, g.features, g.version};
}

MergeMine merge_server_mine(GrantsFile& grants, const std::vector<ServerGrantRow>& rows,
                            std::int64_t now_ms) {
    const std::vector<Grant> before = grants.mine;
    MergeMine out;
    const auto row_of = first_row_by_device(rows);
    for (auto& g : grants.mine) {
        const auto found = row_of.find(g.grantee);
        if (found == row_of.end()) {
            if (g.published && !g.features.empty()) {
                g.features = FeatureSet{};
                g.version = raised_version(g.version, now_ms);
                g.updated_at = now_ms;
            } else if (g.features.empty()) {
                g.published = true;
            } else {
                out.to_push.push_back(push_row(g));
            }
            continue;
        }
        const ServerGrantRow* r = found->second;
        const bool fp_ok = fp_match(r->fingerprint, g.grantee_fp16);
        if (r->version == g.version && r->features == g.features && fp_ok && r->ports == g.tunnel_ports) {
            g.published = true;
        } else if (r->version > g.version ||
                   (r->version == g.version && g.published && r->features != g.features)) {
            const FeatureSet narrowed = g.features.intersect(r->features);
            if (narrowed != g.features) {
                g.features = narrowed;
                g.updated_at = now_ms;
            }
            auto ports = ports_within(g.tunnel_ports, r->ports);
            if (ports != g.tunnel_ports) {
                g.tunnel_ports = std::move(ports);
                g.updated_at = now_ms;
            }
            g.version = std::max(g.version, r->version);
            if (g.features == r->features && fp_ok && g.tunnel_ports == r->ports) {
                g.published = true;
            } else {
                g.published = false;
                g.version = raised_version(g.version, now_ms);
                out.to_push.push_back(push_row(g));
            }
        } else if (r->version < g.version || !g.published) {
            g.published = false;
            out.to_push.push_back(push_row(g));
        } else if (!fp_ok) {
            g.published = false;
            g.version = raised_version(g.version, now_ms);
            out.to_push.push_back(push_row(g));
        }
    }
    std::unordered_set<std::int64_t> granted;
    granted.reserve(grants.mine.size());
    for (const auto& g : grants.mine) granted.insert(g.grantee);
    for (const auto& r : rows) {
        if (r.features.empty()) continue;
        if (!granted.contains(r.device_id))
            out.to_push.push_back(
                {r.fingerprint, {}, r.device_id, FeatureSet{}, raised_version(r.version, 0)});
    }
    out.changed = grants.mine != before;
    return out;
}

bool merge_server_to_me(GrantsFile& grants, const std::vector<ServerGrantRow>& rows, const NameMap& names) {
    const std::vector<ToMe> before = grants.to_me;
    auto name_of = [&](std::int64_t id) {
        auto it = names.find(id);
        return it == names.end() ? std::string() : it->second;
    };
    // Where each granter's first record stands in to_me, kept as rows add records.
    std::unordered_map<std::int64_t, std::size_t> at;
    at.reserve(grants.to_me.size() + rows.size());
    for (std::size_t i = 0; i < grants.to_me.size(); ++i) at.emplace(grants.to_me[i].granter, i);
    for (const auto& r : rows) {
        const std::string name = name_of(r.device_id);
        const auto found = at.find(r.device_id);
        if (found == at.end()) {
            at.emplace(r.device_id, grants.to_me.size());
            grants.to_me.push_back(
                {r.device_id, name, r.features, {}, r.version, r.fingerprint, "server", r.ports});
            continue;
        }
        ToMe* t = &grants.to_me[found->second];
        if (t->version < r.version) {
            *t = ToMe{r.device_id, name.empty() ? t->name : name,
                      r.features,  {},
                      r.version,   r.fingerprint,
                      "server",    r.ports};
        } else if (t->version == r.version) {
            t->features = t->features.intersect(r.features);
            t->other_features.clear();
            if (!t->tunnel_ports.empty()) {
                t->tunnel_ports = ports_within(t->tunnel_ports, r.ports);
            } else if (t->features.has(GrantFeature::Tunnel)) {
                t->tunnel_ports = r.ports;
            }
        }
    }
    const auto row_of = first_row_by_device(rows);
    for (auto& t : grants.to_me) {
        if (t.src != "server") continue;
        if (!row_of.contains(t.granter)) {
            t.features = FeatureSet{};
            t.other_features.clear();
        }
    }
    for (auto& t : grants.to_me) {
        const std::string name = name_of(t.granter);
        if (!name.empty() && name != t.name) t.name = cut_chars(name, 80);
    }
    return grants.to_me != before;
}

}  // namespace velorn::core::grants
