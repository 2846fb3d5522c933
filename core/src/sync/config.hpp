#pragma once
// The per-user sync configuration (`config.json`) and its records: this device's roots, mirrors of
// the user's other devices, mirrors of folders shared with the user.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::sync {

// A folder or single file of this computer synced into this device's namespace.
struct RootCfg {
    std::string local_path;  // localPath: the folder, or for kind "file" the file itself
    std::string rel_path;    // relPath: "/"-separated path in the device's namespace
    std::string kind;        // "file" marks a single-file root; anything else is a folder
    std::string mode;        // "rw" lets other devices write through their mirrors
    bool enabled = false;
    std::optional<std::string> disabled_reason;

    bool is_file() const { return kind == "file"; }
    bool operator==(const RootCfg&) const = default;
};

// A part of another device's tree kept as a local copy below the mirror root.
struct MirrorCfg {
    std::int64_t source_device_id = 0;
    std::string source_path;  // empty: everything of that device
    bool enabled = false;

    bool operator==(const MirrorCfg&) const = default;
};

// A folder or file another user shares with this user, kept as a local copy.
struct ShareMirrorCfg {
    std::int64_t share_id = 0;
    std::string owner_username;
    std::int64_t device_id = 0;  // the sharing device: the index namespace of the copy
    std::string device_slug;
    std::string path;
    std::string kind;
    std::string mode;  // "rw": local changes are uploaded into the share
    bool enabled = false;

    bool operator==(const ShareMirrorCfg&) const = default;
};

// A mirrored device's copy that could not be moved to its new folder (a change of the share mirrors
// gave it another one): it stays at `from`, and nothing at or below `from` or `to` is pulled or pushed
// until a later pass moves it. Kept in config.json ("unmovedCopies", only while there is one), so that
// a restart keeps it held; the front end's copy of the configuration leaves it out.
struct UnmovedCopy {
    std::int64_t device_id = 0;
    std::string from, to;

    bool operator==(const UnmovedCopy&) const = default;
};

// What tells a root's folder from another folder put at its path while the application was closed:
// the token its marker holds (empty: none was read) and its inode (the device number is not kept: a
// removable drive may get another one at each mount). Kept in config.json ("rootIdentities", by the
// root's folder path); the front end's copy of the configuration leaves it out.
struct RootIdentity {
    std::string marker;
    std::uint64_t inode = 0;

    bool operator==(const RootIdentity&) const = default;
};

// A default-constructed record is the empty record: every text and id none, every list empty, every
// number 0 and every flag false. A file that lacks optional keys gets other defaults (see the reader).
struct SyncConfig {
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_key;  // in the clear in memory; sealed in the file
    std::optional<std::string> slug;
    std::optional<std::string> name;
    std::vector<RootCfg> roots;
    std::vector<MirrorCfg> mirrors;
    std::optional<std::string> mirror_root;
    std::int64_t last_seq = 0;
    bool paused = false;
    bool clip_auto_send = false;
    bool clip_auto_receive = false;
    std::vector<std::int64_t> clip_auto_receive_from;
    std::uint32_t clip_max_mb = 0;
    bool clip_send_text = false;
    bool clip_send_image = false;
    bool clip_send_file = false;
    std::vector<ShareMirrorCfg> share_mirrors;
    std::vector<std::string> secure_roots;
    std::optional<std::string> mirror_root_error;  // mirrors and share mirrors stop while set
    std::uint32_t rescan_v = 0;
    std::vector<UnmovedCopy> unmoved_copies;
    std::map<std::string, RootIdentity> root_identities;  // the root's folder path -> its identity

    bool operator==(const SyncConfig&) const = default;
};

// Seals the device key for the file, so it is never stored in the clear. Implemented by the
// application over its secret protection; both calls may block (call them off async workers).
class KeySealer {
public:
    virtual ~KeySealer() = default;
    virtual Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain) = 0;
    virtual Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed) = 0;
};

// The prefix of a sealed device key in the file: "dpapi:" followed by standard base64.
inline constexpr std::string_view k_sealed_key_prefix = "dpapi:";

// Reads one `config.json` document. Refuses a byte-order mark, a repeated key, a missing `roots`,
// `mirrors`, `lastSeq` or `paused`, a value of the wrong type and anything after the value but white
// space; error code "invalid_config". A sealed key that cannot be opened (no sealer, another user's
// file) reads as no key; a key stored in the clear by an earlier version is taken as it is.
Result<SyncConfig> read_sync_config_json(std::string_view bytes, KeySealer* sealer);

// The file's text: two-space indentation, keys in their fixed order. Fails (code "key_seal") when the
// device key is set and cannot be sealed; the key is never written in the clear.
Result<std::string> write_sync_config_indented(const SyncConfig& config, KeySealer* sealer);

// The same keys and values in one compact line, with a set device key shown as "***": the form the
// front end receives.
std::string write_sync_config_compact(const SyncConfig& config);

// The records as JSON values, read by the rules of the file (also for command arguments and the
// service's answers). Errors name the key or the record: "missing field `localPath`".
Result<RootCfg> read_root_cfg(const nlohmann::ordered_json& value);
Result<MirrorCfg> read_mirror_cfg(const nlohmann::ordered_json& value);
Result<ShareMirrorCfg> read_share_mirror_cfg(const nlohmann::ordered_json& value);
Result<std::vector<RootCfg>> read_roots_list(const nlohmann::ordered_json& value);
Result<std::vector<MirrorCfg>> read_mirrors_list(const nlohmann::ordered_json& value);
Result<std::vector<ShareMirrorCfg>> read_share_mirrors_list(const nlohmann::ordered_json& value);

nlohmann::ordered_json root_cfg_json(const RootCfg& root);
nlohmann::ordered_json mirror_cfg_json(const MirrorCfg& mirror);
nlohmann::ordered_json share_mirror_cfg_json(const ShareMirrorCfg& share);

}  // namespace velorn::core::sync
