#pragma once
// The extension manifest `velorn.json`: its record, reading and validation. A manifest is read
// strictly (no undeclared, repeated or missing key; 127 levels of nesting at most), then validated
// rule by rule; only a manifest that passes both is handed on.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::ext {

// A text in Turkish with an optional English version.
struct Text {
    std::string tr;
    std::optional<std::string> en;
    bool operator==(const Text&) const = default;
};

struct Entry {
    std::optional<std::string> ui;          // the interface page, a path in the package
    std::optional<std::string> background;  // the background script
    bool operator==(const Entry&) const = default;
};

struct Page {
    std::string id;
    Text title;
    std::optional<std::string> icon;
    bool operator==(const Page&) const = default;
};

struct Storage {
    std::uint32_t quota_mb = 0;  // quotaMB
    bool operator==(const Storage&) const = default;
};

struct Export {
    std::string name;
    Text description;
    bool operator==(const Export&) const = default;
};

struct Import {
    std::string from;  // the publishing extension's id
    std::string name;
    bool operator==(const Import&) const = default;
};

struct Shared {
    std::vector<Export> exports;
    std::vector<Import> imports;
    bool operator==(const Shared&) const = default;
};

// What wakes the background script: a schedule expression or an application event name.
struct Trigger {
    enum class Form { Schedule, Event };
    Form form = Form::Event;
    std::string value;
    bool operator==(const Trigger&) const = default;
};

struct Setting {
    std::string key;
    std::string type;  // "bool", "string", "number", "select"
    Text label;
    nlohmann::ordered_json default_value;  // `default`; null when left out
    std::optional<std::vector<nlohmann::ordered_json>> options;
    bool operator==(const Setting&) const = default;
};

struct Dependency {
    std::string id;
    std::string version;  // a version range
    std::optional<bool> optional;
    std::optional<std::string> kind;  // "uses" or "extends"
    bool operator==(const Dependency&) const = default;
};

struct AddonsSpec {
    std::vector<std::string> kinds;
    bool open = false;
    std::optional<std::string> schema;
    std::optional<std::uint32_t> max_size_mb;  // maxSizeMB
    bool operator==(const AddonsSpec&) const = default;
};

struct ServerSpec {
    std::string entry;
    std::optional<std::uint32_t> tick_hz;      // tickHz
    std::optional<std::uint32_t> max_players;  // maxPlayers
    std::optional<std::uint32_t> memory_mb;    // memoryMB
    std::optional<bool> user_servers;          // userServers
    bool operator==(const ServerSpec&) const = default;
};

struct WidgetSize {
    std::uint8_t w = 0;
    std::uint8_t h = 0;
    bool operator==(const WidgetSize&) const = default;
};

// One part of the extension offered at a contribution point ("home.widget", "storage.openWith",
// "storage.fileAction").
struct Contribution {
    std::string id;
    Text title;
    std::optional<std::string> icon;
    std::optional<std::vector<std::string>> extensions;
    std::optional<std::vector<std::string>> mime_types;  // mimeTypes
    std::string page;
    std::optional<std::string> mode;  // "read" or "readwrite"
    std::optional<std::vector<WidgetSize>> sizes;
    std::optional<std::uint32_t> min_refresh_sec;  // minRefreshSec
    std::optional<bool> configurable;
    bool operator==(const Contribution&) const = default;
};

// Contribution point name to its contributions, in byte order of the names.
using Contributions = std::map<std::string, std::vector<Contribution>>;

// The manifest, members in the order of the file format. Optional members are absent when the key
// was absent or null; lists are empty when absent.
struct Manifest {
    std::optional<std::string> schema;  // `$schema`
    std::string id;
    std::string name;
    std::string version;
    std::uint32_t api_version = 0;               // apiVersion
    std::optional<std::string> min_app_version;  // minAppVersion
    Text description;
    std::string store_category;  // storeCategory
    std::string icon;
    std::optional<std::string> homepage;
    Entry entry;
    std::vector<Page> pages;
    std::vector<nlohmann::ordered_json> permissions;  // each an object, keys in written order
    std::optional<Storage> storage;
    std::optional<Shared> shared;
    std::vector<Trigger> triggers;
    std::vector<Setting> settings;
    std::optional<std::vector<std::string>> themes;
    std::vector<Dependency> dependencies;
    std::optional<Contributions> contributes;
    std::optional<std::vector<std::string>> platforms;
    std::optional<Text> platform_note;  // platformNote
    std::optional<bool> workers;
    std::optional<AddonsSpec> addons;
    std::optional<std::string> addon_of;    // addonOf
    std::optional<std::string> addon_kind;  // addonKind
    std::optional<ServerSpec> server;
    std::optional<std::string> companion_of;  // companionOf
    bool operator==(const Manifest&) const = default;
};

// Reads and validates the bytes of a `velorn.json`. Errors carry the text the user sees:
// "velorn.json geçersiz: <reader's message> at line L column C" when the text does not read as a
// manifest, else the validation's message ("velorn.json: ..."). Pure; any thread.
Result<Manifest> manifest_load(std::string_view bytes);

// The rules a read manifest must pass, in a fixed order; the first that fails gives its message.
Result<void> manifest_validate(const Manifest& m);

// An add-on that carries only data: `addonOf` given and `addonKind` exactly "data".
bool manifest_is_data_addon(const Manifest& m);

}  // namespace velorn::core::ext
