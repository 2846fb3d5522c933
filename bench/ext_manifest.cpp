// Reading and validating a full extension manifest (every member but the add-on pair, all 36
// permissions, five widgets) beside nlohmann-json's plain parse of the same text: what the strict
// reading, the record tables and the rules add to parsing.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/turns.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/permissions.hpp"

namespace {

using OJson = nlohmann::ordered_json;

std::string full_manifest() {
    OJson m = OJson::parse(R"({
        "$schema": "https://velorn.example/schema/manifest.json",
        "id": "acme.notes-plus", "name": "Notes Plus", "version": "1.2.3", "apiVersion": 1,
        "minAppVersion": "0.3.0",
        "description": {"tr": "Notlarınızı düzenleyin", "en": "Organise your notes"},
        "storeCategory": "productivity", "icon": "icon.svg", "homepage": "https://acme.example/notes",
        "entry": {"ui": "index.html", "background": "bg.js"},
        "pages": [{"id": "main", "title": {"tr": "Ana sayfa", "en": "Home"}, "icon": "home.svg"},
                  {"id": "settings", "title": {"tr": "Ayarlar", "en": "Settings"}}],
        "storage": {"quotaMB": 50},
        "shared": {"exports": [{"name": "notes", "description": {"tr": "Notlar"}}],
                   "imports": [{"from": "acme.calendar", "name": "events"}]},
        "triggers": [{"schedule": "every 30m"}, {"schedule": "weekly mon 09:00"}, {"event": "notes.changed"}],
        "settings": [{"key": "theme", "type": "select", "label": {"tr": "Tema"}, "default": "dark",
                      "options": ["dark", "light", {"value": "auto", "label": {"tr": "Otomatik"}}]},
                     {"key": "sync", "type": "bool", "label": ["Eşitle", "Sync"], "default": true}],
        "themes": ["dark", "light"],
        "dependencies": [{"id": "acme.calendar", "version": "^1.0.0", "optional": true, "kind": "uses"}],
        "platforms": ["windows", "linux"], "platformNote": {"tr": "Her yerde çalışır"}, "workers": true,
        "addons": {"kinds": ["data", "code"], "open": true, "schema": "addon.schema.json", "maxSizeMB": 10},
        "server": {"entry": "server.js", "tickHz": 20, "maxPlayers": 8, "memoryMB": 64, "userServers": false},
        "companionOf": "acme.desktop-tool"
    })");
    OJson perms = OJson::array();
    for (const auto& row : velorn::core::ext::permission_table()) {
        OJson value = std::string(row.values[0]);
        if (row.values[0] == "true") value = true;
        if (row.values[0] == "list") value = OJson::array({"api.acme.example", "cdn.acme.example"});
        perms.push_back({{"reason", {{"tr", "Bu özellik için gerekli"}, {"en", "Needed for this feature"}}},
                         {std::string(row.name), value}});
    }
    m["permissions"] = perms;
    OJson widgets = OJson::array();
    for (int i = 0; i < 5; ++i)
        widgets.push_back({{"id", "w" + std::to_string(i)},
                           {"title", {{"tr", "Widget"}}},
                           {"page", "main"},
                           {"sizes", {{{"w", 2}, {"h", 1}}, {{"w", 4}, {"h", 2}}}},
                           {"minRefreshSec", 300},
                           {"configurable", true}});
    m["contributes"] = {{"home.widget", widgets},
                        {"storage.openWith",
                         {{{"id", "open-md"},
                           {"title", {{"tr", "Aç"}}},
                           {"page", "main"},
                           {"extensions", {"md", "txt"}},
                           {"mode", "readwrite"}}}}};
    return m.dump(2);
}

const std::string& manifest_text() {
    static const std::string text = full_manifest();
    return text;
}

void load_ours(benchmark::State& state) {
    const auto& text = manifest_text();
    for (auto _ : state) {
        auto m = velorn::core::ext::manifest_load(text);
        if (!m) state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void parse_ref(benchmark::State& state) {
    const auto& text = manifest_text();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

[[maybe_unused]] const bool k_manifest =
    velorn::bench::register_turns("ext_manifest_full", load_ours, {{"nlohmann-parse", parse_ref}});

}  // namespace

BENCHMARK_MAIN();
