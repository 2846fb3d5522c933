#include "core/src/grants/records.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"

namespace velorn::core::grants {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::unexpected<Error> bad(std::string_view what) { return fail("bad_record", std::string(what)); }

Result<std::int64_t> read_i64(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return bad(key);
    if (auto n = json_int64(*it)) return *n;
    return bad(key);
}

Result<std::string> read_text(const json& j, const char* key, bool required) {
    auto it = j.find(key);
    if (it == j.end()) {
        if (required) return bad(key);
        return std::string();
    }
    if (!it->is_string()) return bad(key);
    return it->get<std::string>();
}

Result<std::uint64_t> read_u64(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::uint64_t{0};
    if (!it->is_number_unsigned()) return bad(key);
    return it->get<std::uint64_t>();
}

// Known names go to `set`, unknown ones to `other` (each once).
Result<> read_features(const json& j, FeatureSet& set, std::vector<std::string>& other) {
    auto it = j.find("features");
    if (it == j.end()) return {};
    if (!it->is_array()) return bad("features");
    for (const auto& e : *it) {
        if (!e.is_string()) return bad("features");
        const auto& name = e.get_ref<const std::string&>();
        if (auto f = grant_feature_from_name(name)) {
            set.add(*f);
        } else if (std::find(other.begin(), other.end(), name) == other.end()) {
            other.push_back(name);
        }
    }
    return {};
}

Result<std::vector<std::uint16_t>> read_ports(const json& j) {
    std::vector<std::uint16_t> out;
    auto it = j.find("tunnelPorts");
    if (it == j.end()) return out;
    if (!it->is_array()) return bad("tunnelPorts");
    for (const auto& e : *it) {
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 65535) return bad("tunnelPorts");
        out.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
    }
    return out;
}

ordered_json feature_array(const FeatureSet& set, const std::vector<std::string>& other) {
    ordered_json a = ordered_json::array();
    for (const auto& n : set.names()) a.push_back(n);
    for (const auto& n : other) a.push_back(n);
    return a;
}

Result<bool> read_flag(const json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_boolean()) return bad(key);
    return it->get<bool>();
}

}  // namespace

Result<Grant> read_grant(const json& j) {
    if (!j.is_object()) return bad("grant");
    Grant g;
    auto grantee = read_i64(j, "grantee");
    auto name = read_text(j, "granteeName", false);
    auto pk = read_text(j, "granteePk", true);
    auto fp = read_text(j, "granteeFp16", true);
    auto version = read_u64(j, "version");
    auto ports = read_ports(j);
    auto published = read_flag(j, "published", false);
    if (!grantee) return fail(grantee.error());
    if (!name) return fail(name.error());
    if (!pk) return fail(pk.error());
    if (!fp) return fail(fp.error());
    if (!version) return fail(version.error());
    if (!ports) return fail(ports.error());
    if (!published) return fail(published.error());
    g.grantee = *grantee;
    g.grantee_name = std::move(*name);
    g.grantee_pk = std::move(*pk);
    g.grantee_fp16 = std::move(*fp);
    g.version = *version;
    g.tunnel_ports = std::move(*ports);
    g.published = *published;
    if (j.contains("updatedAt")) {
        auto at = read_i64(j, "updatedAt");
        if (!at) return fail(at.error());
        g.updated_at = *at;
    }
    VL_TRY(read_features(j, g.features, g.other_features));
    return g;
}

Result<ToMe> read_to_me(const json& j) {
    if (!j.is_object()) return bad("toMe");
    ToMe t;
    auto granter = read_i64(j, "granter");
    auto name = read_text(j, "name", false);
    auto fp = read_text(j, "fp16OfMe", false);
    auto src = read_text(j, "src", false);
    auto version = read_u64(j, "version");
    auto ports = read_ports(j);
    if (!granter) return fail(granter.error());
    if (!name) return fail(name.error());
    if (!fp) return fail(fp.error());
    if (!src) return fail(src.error());
    if (!version) return fail(version.error());
    if (!ports) return fail(ports.error());
    t.granter = *granter;
    t.name = std::move(*name);
    t.fp16_of_me = std::move(*fp);
    t.src = std::move(*src);
    t.version = *version;
    t.tunnel_ports = std::move(*ports);
    VL_TRY(read_features(j, t.features, t.other_features));
    return t;
}

Result<Usage> read_usage(const json& j) {
    if (!j.is_object()) return bad("usage");
    Usage u;
    struct Field {
        const char* key;
        bool Usage::*flag;
    };
    static constexpr Field k_fields[] = {
        {"control", &Usage::control},  {"clipboard", &Usage::clipboard},
        {"audioRx", &Usage::audio_rx}, {"mutePeerSpeaker", &Usage::mute_peer_speaker},
        {"micTx", &Usage::mic_tx},     {"drive", &Usage::drive},
        {"files", &Usage::files},
    };
    for (const auto& f : k_fields) {
        auto v = read_flag(j, f.key, true);
        if (!v) return fail(v.error());
        u.*(f.flag) = *v;
    }
    return u;
}

ordered_json write_grant(const Grant& g) {
    ordered_json j;
    j["grantee"] = g.grantee;
    j["granteeName"] = g.grantee_name;
    j["granteePk"] = g.grantee_pk;
    j["granteeFp16"] = g.grantee_fp16;
    j["features"] = feature_array(g.features, g.other_features);
    j["version"] = g.version;
    j["updatedAt"] = g.updated_at;
    j["published"] = g.published;
    if (!g.tunnel_ports.empty()) j["tunnelPorts"] = g.tunnel_ports;
    return j;
}

ordered_json write_to_me(const ToMe& t) {
    ordered_json j;
    j["granter"] = t.granter;
    j["name"] = t.name;
    j["features"] = feature_array(t.features, t.other_features);
    j["version"] = t.version;
    j["fp16OfMe"] = t.fp16_of_me;
    j["src"] = t.src;
    if (!t.tunnel_ports.empty()) j["tunnelPorts"] = t.tunnel_ports;
    return j;
}

ordered_json write_usage(const Usage& u) {
    ordered_json j;
    j["control"] = u.control;
    j["clipboard"] = u.clipboard;
    j["audioRx"] = u.audio_rx;
    j["mutePeerSpeaker"] = u.mute_peer_speaker;
    j["micTx"] = u.mic_tx;
    j["drive"] = u.drive;
    j["files"] = u.files;
    return j;
}

Result<ReadGrantsFile> read_grants_file(const json& j) {
    if (!j.is_object()) return fail("bad_grants_file", "not an object");
    ReadGrantsFile out;
    if (auto it = j.find("mine"); it != j.end()) {
        if (!it->is_array()) return fail("bad_grants_file", "mine");
        for (const auto& e : *it) {
            auto g = read_grant(e);
            const bool repeated = g && std::any_of(out.file.mine.begin(), out.file.mine.end(),
                                                   [&](const Grant& o) { return o.grantee == g->grantee; });
            if (g && !repeated) {
                out.file.mine.push_back(std::move(*g));
            } else {
                ++out.skipped;
            }
        }
    }
    if (auto it = j.find("toMe"); it != j.end()) {
        if (!it->is_array()) return fail("bad_grants_file", "toMe");
        for (const auto& e : *it) {
            auto t = read_to_me(e);
            const bool repeated = t && std::any_of(out.file.to_me.begin(), out.file.to_me.end(),
                                                   [&](const ToMe& o) { return o.granter == t->granter; });
            if (t && !repeated) {
                out.file.to_me.push_back(std::move(*t));
            } else {
                ++out.skipped;
            }
        }
    }
    return out;
}

ordered_json write_grants_file(const GrantsFile& f) {
    ordered_json j;
    j["mine"] = ordered_json::array();
    for (const auto& g : f.mine) j["mine"].push_back(write_grant(g));
    j["toMe"] = ordered_json::array();
    for (const auto& t : f.to_me) j["toMe"].push_back(write_to_me(t));
    return j;
}

Result<ReadUsageMap> read_usage_map(const json& j) {
    if (!j.is_object()) return fail("bad_usage_file", "not an object");
    ReadUsageMap out;
    for (const auto& [key, value] : j.items()) {
        auto u = read_usage(value);
        if (u) {
            out.usage[key] = *u;
        } else {
            ++out.skipped;
        }
    }
    return out;
}

ordered_json write_usage_map(const UsageMap& m) {
    ordered_json j = ordered_json::object();
    for (const auto& [key, u] : m) j[key] = write_usage(u);
    return j;
}

}  // namespace velorn::core::grants
