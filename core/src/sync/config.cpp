#include "core/src/sync/config.hpp"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/sync/record_reader.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};

using rec::Field;
using rec::Json;
using rec::Presence;

// Field readers that store into a destination.
auto str_into(std::string& out) {
    return [&out](const Json& v) -> Result<> {
        out = VL_TRY(rec::as_string(v));
        return {};
    };
}
auto opt_str_into(std::optional<std::string>& out) {
    return [&out](const Json& v) -> Result<> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out = VL_TRY(rec::as_string(v));
        return {};
    };
}
auto i64_into(std::int64_t& out) {
    return [&out](const Json& v) -> Result<> {
        out = VL_TRY(rec::as_i64(v));
        return {};
    };
}
auto opt_i64_into(std::optional<std::int64_t>& out) {
    return [&out](const Json& v) -> Result<> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out = VL_TRY(rec::as_i64(v));
        return {};
    };
}
auto u32_into(std::uint32_t& out) {
    return [&out](const Json& v) -> Result<> {
        out = VL_TRY(rec::as_u32(v));
        return {};
    };
}
auto bool_into(bool& out) {
    return [&out](const Json& v) -> Result<> {
        out = VL_TRY(rec::as_bool(v));
        return {};
    };
}
template <class T, class F>
auto list_into(std::vector<T>& out, F read_one) {
    return [&out, read_one](const Json& v) -> Result<> {
        out = VL_TRY(rec::read_list<T>(v, read_one));
        return {};
    };
}

std::optional<std::string> open_device_key(const std::string& stored, KeySealer* sealer) {
    if (!stored.starts_with(k_sealed_key_prefix)) return stored;  // kept in the clear by an earlier version
    const std::string_view b64 = std::string_view(stored).substr(k_sealed_key_prefix.size());
    std::vector<std::uint8_t> sealed(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        k_log.warn("sync: cihaz anahtarı çözülemedi (bozuk biçim)");
        return std::nullopt;
    }
    sealed.resize(len);
    if (!sealer) {
        k_log.warn("sync: cihaz anahtarı açılamadı: anahtar koruyucu yok");
        return std::nullopt;
    }
    auto plain = sealer->open(sealed);
    if (!plain) {
        k_log.warn("sync: cihaz anahtarı açılamadı: {}", plain.error().text());
        return std::nullopt;
    }
    std::string key(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
    return key;
}

Result<std::string> seal_device_key(const std::string& key, KeySealer* sealer) {
    if (!sealer) return fail("key_seal", "no key sealer");
    auto sealed = sealer->seal(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    if (!sealed) return fail("key_seal", sealed.error().text());
    std::string b64(sodium_base64_ENCODED_LEN(sealed->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), sealed->data(), sealed->size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    return std::string(k_sealed_key_prefix) + b64;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// `file`: the form of config.json, which also keeps what this computer alone needs after a restart.
Json config_json(const SyncConfig& c, Json device_key, bool file) {
    Json j = Json::object();
    j["deviceId"] = c.device_id ? Json(*c.device_id) : Json(nullptr);
    j["deviceKey"] = std::move(device_key);
    j["slug"] = opt_text(c.slug);
    j["name"] = opt_text(c.name);
    j["roots"] = Json::array();
    for (const auto& r : c.roots) j["roots"].push_back(root_cfg_json(r));
    j["mirrors"] = Json::array();
    for (const auto& m : c.mirrors) j["mirrors"].push_back(mirror_cfg_json(m));
    j["mirrorRoot"] = opt_text(c.mirror_root);
    j["lastSeq"] = c.last_seq;
    j["paused"] = c.paused;
    j["clipAutoSend"] = c.clip_auto_send;
    j["clipAutoReceive"] = c.clip_auto_receive;
    j["clipAutoReceiveFrom"] = Json::array();
    for (auto id : c.clip_auto_receive_from) j["clipAutoReceiveFrom"].push_back(id);
    j["clipMaxMb"] = c.clip_max_mb;
    j["clipSendText"] = c.clip_send_text;
    j["clipSendImage"] = c.clip_send_image;
    j["clipSendFile"] = c.clip_send_file;
    j["shareMirrors"] = Json::array();
    for (const auto& s : c.share_mirrors) j["shareMirrors"].push_back(share_mirror_cfg_json(s));
    j["secureRoots"] = Json::array();
    for (const auto& s : c.secure_roots) j["secureRoots"].push_back(s);
    if (c.mirror_root_error) j["mirrorRootError"] = *c.mirror_root_error;
    j["rescanV"] = c.rescan_v;
    if (file && !c.unmoved_copies.empty()) {
        j["unmovedCopies"] = Json::array();
        for (const UnmovedCopy& u : c.unmoved_copies) {
            j["unmovedCopies"].push_back(Json{{"deviceId", u.device_id}, {"from", u.from}, {"to", u.to}});
        }
    }
    if (file && !c.root_identities.empty()) {
        j["rootIdentities"] = Json::array();
        for (const auto& [folder, id] : c.root_identities) {
            j["rootIdentities"].push_back(Json{{"folder", folder}, {"marker", id.marker}, {"inode", id.inode}});
        }
    }
    return j;
}

Result<UnmovedCopy> read_unmoved_copy(const Json& value) {
    UnmovedCopy u;
    const std::array fields{
        Field{"deviceId", Presence::Required, i64_into(u.device_id), {}},
        Field{"from", Presence::Required, str_into(u.from), {}},
        Field{"to", Presence::Required, str_into(u.to), {}},
    };
    VL_TRY(rec::read_record(value, {"UnmovedCopy", false, 0}, fields));
    return u;
}

Error config_error(Error e) {
    e.code = "invalid_config";
    return e;
}

}  // namespace

Result<RootCfg> read_root_cfg(const Json& value) {
    RootCfg r;
    const std::array fields{
        Field{"localPath", Presence::Required, str_into(r.local_path), {}},
        Field{"relPath", Presence::Required, str_into(r.rel_path), {}},
        Field{"kind", Presence::Required, str_into(r.kind), {}},
        Field{"mode", Presence::Required, str_into(r.mode), {}},
        Field{"enabled", Presence::Required, bool_into(r.enabled), {}},
        Field{"disabledReason", Presence::Optional, opt_str_into(r.disabled_reason), {}},
    };
    VL_TRY(rec::read_record(value, {"RootCfg", true, 5}, fields));
    return r;
}

Result<MirrorCfg> read_mirror_cfg(const Json& value) {
    MirrorCfg m;
    const std::array fields{
        Field{"sourceDeviceId", Presence::Required, i64_into(m.source_device_id), {}},
        Field{"sourcePath", Presence::Required, str_into(m.source_path), {}},
        Field{"enabled", Presence::Required, bool_into(m.enabled), {}},
    };
    VL_TRY(rec::read_record(value, {"MirrorCfg", true, 3}, fields));
    return m;
}

Result<ShareMirrorCfg> read_share_mirror_cfg(const Json& value) {
    ShareMirrorCfg s;
    const std::array fields{
        Field{"shareId", Presence::Required, i64_into(s.share_id), {}},
        Field{"ownerUsername", Presence::Required, str_into(s.owner_username), {}},
        Field{"deviceId", Presence::Required, i64_into(s.device_id), {}},
        Field{"deviceSlug", Presence::Required, str_into(s.device_slug), {}},
        Field{"path", Presence::Required, str_into(s.path), {}},
        Field{"kind", Presence::Required, str_into(s.kind), {}},
        Field{"mode", Presence::Required, str_into(s.mode), {}},
        Field{"enabled", Presence::Required, bool_into(s.enabled), {}},
    };
    VL_TRY(rec::read_record(value, {"ShareMirrorCfg", true, 8}, fields));
    return s;
}

Result<std::vector<RootCfg>> read_roots_list(const Json& value) {
    return rec::read_list<RootCfg>(value, read_root_cfg);
}
Result<std::vector<MirrorCfg>> read_mirrors_list(const Json& value) {
    return rec::read_list<MirrorCfg>(value, read_mirror_cfg);
}
Result<std::vector<ShareMirrorCfg>> read_share_mirrors_list(const Json& value) {
    return rec::read_list<ShareMirrorCfg>(value, read_share_mirror_cfg);
}

Json root_cfg_json(const RootCfg& root) {
    Json j = Json::object();
    j["localPath"] = root.local_path;
    j["relPath"] = root.rel_path;
    j["kind"] = root.kind;
    j["mode"] = root.mode;
    j["enabled"] = root.enabled;
    if (root.disabled_reason) j["disabledReason"] = *root.disabled_reason;
    return j;
}

Json mirror_cfg_json(const MirrorCfg& m) {
    Json j = Json::object();
    j["sourceDeviceId"] = m.source_device_id;
    j["sourcePath"] = m.source_path;
    j["enabled"] = m.enabled;
    return j;
}

Json share_mirror_cfg_json(const ShareMirrorCfg& s) {
    Json j = Json::object();
    j["shareId"] = s.share_id;
    j["ownerUsername"] = s.owner_username;
    j["deviceId"] = s.device_id;
    j["deviceSlug"] = s.device_slug;
    j["path"] = s.path;
    j["kind"] = s.kind;
    j["mode"] = s.mode;
    j["enabled"] = s.enabled;
    return j;
}

Result<SyncConfig> read_sync_config_json(std::string_view bytes, KeySealer* sealer) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid_config", "byte-order mark");
    auto parsed = parse_ordered_json(bytes, DuplicateKeys::Refuse);
    if (!parsed) {
        if (parsed.error().code == "duplicate_key") {
            return fail("invalid_config", "duplicate field `" + parsed.error().detail + "`");
        }
        return fail("invalid_config", parsed.error().detail);
    }
    const Json& doc = *parsed;
    if (!doc.is_object() && !doc.is_array()) {
        return fail("invalid_config", "invalid type: " + rec::describe(doc) + ", expected struct SyncConfig");
    }

    SyncConfig c;
    std::optional<std::string> stored_key;
    // The defaults of a readable file with missing keys, not those of the empty record.
    c.clip_max_mb = 20;
    c.clip_send_text = c.clip_send_image = c.clip_send_file = true;
    const std::array fields{
        Field{"deviceId", Presence::Optional, opt_i64_into(c.device_id), {}},
        Field{"deviceKey", Presence::Optional, opt_str_into(stored_key), {}},
        Field{"slug", Presence::Optional, opt_str_into(c.slug), {}},
        Field{"name", Presence::Optional, opt_str_into(c.name), {}},
        Field{"roots", Presence::Required, list_into(c.roots, read_root_cfg), {}},
        Field{"mirrors", Presence::Required, list_into(c.mirrors, read_mirror_cfg), {}},
        Field{"mirrorRoot", Presence::Optional, opt_str_into(c.mirror_root), {}},
        Field{"lastSeq", Presence::Required, i64_into(c.last_seq), {}},
        Field{"paused", Presence::Required, bool_into(c.paused), {}},
        Field{"clipAutoSend", Presence::Optional, bool_into(c.clip_auto_send), {}},
        Field{"clipAutoReceive", Presence::Optional, bool_into(c.clip_auto_receive), {}},
        Field{"clipAutoReceiveFrom", Presence::Optional, list_into(c.clip_auto_receive_from, rec::as_i64), {}},
        Field{"clipMaxMb", Presence::Optional, u32_into(c.clip_max_mb), {}},
        Field{"clipSendText", Presence::Optional, bool_into(c.clip_send_text), {}},
        Field{"clipSendImage", Presence::Optional, bool_into(c.clip_send_image), {}},
        Field{"clipSendFile", Presence::Optional, bool_into(c.clip_send_file), {}},
        Field{"shareMirrors", Presence::Optional, list_into(c.share_mirrors, read_share_mirror_cfg), {}},
        Field{"secureRoots", Presence::Optional, list_into(c.secure_roots, rec::as_string), {}},
        Field{"mirrorRootError", Presence::Optional, opt_str_into(c.mirror_root_error), {}},
        Field{"rescanV", Presence::Optional, u32_into(c.rescan_v), {}},
    };
    if (auto ok = rec::read_record(doc, {"SyncConfig", true, 9}, fields); !ok) {
        return std::unexpected(config_error(ok.error()));
    }
    // Not one of the record's fields (nor of its list form): what this computer alone keeps. One that
    // does not read is left out, as if none.
    if (doc.is_object()) {
        if (const auto it = doc.find("unmovedCopies"); it != doc.end()) {
            if (auto unmoved = rec::read_list<UnmovedCopy>(*it, read_unmoved_copy)) c.unmoved_copies = std::move(*unmoved);
        }
        if (const auto it = doc.find("rootIdentities"); it != doc.end() && it->is_array()) {
            for (const Json& item : *it) {
                const auto folder = item.is_object() ? item.find("folder") : item.end();
                const auto marker = item.is_object() ? item.find("marker") : item.end();
                const auto inode = item.is_object() ? item.find("inode") : item.end();
                if (folder == item.end() || !folder->is_string() || marker == item.end() || !marker->is_string() ||
                    inode == item.end() || !inode->is_number_unsigned()) {
                    continue;
                }
                c.root_identities[folder->get<std::string>()] =
                    RootIdentity{marker->get<std::string>(), inode->get<std::uint64_t>()};
            }
        }
    }
    if (stored_key) c.device_key = open_device_key(*stored_key, sealer);
    return c;
}

Result<std::string> write_sync_config_indented(const SyncConfig& config, KeySealer* sealer) {
    Json key = nullptr;
    if (config.device_key) key = VL_TRY(seal_device_key(*config.device_key, sealer));
    return config_json(config, std::move(key), true).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string write_sync_config_compact(const SyncConfig& config) {
    return config_json(config, config.device_key ? Json("***") : Json(nullptr), false)
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velorn::core::sync
