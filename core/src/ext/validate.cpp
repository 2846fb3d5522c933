// The rules a read manifest must pass, in their fixed order; the first that fails ends the run.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/utf8.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/manifest_read.hpp"
#include "core/src/ext/permissions.hpp"
#include "core/src/ext/text_rules.hpp"

namespace velorn::core::ext {
namespace {

using std::string_view_literals::operator""sv;

std::unexpected<Error> rule_fault(std::string_view text) {
    return std::unexpected(Error::message("velorn.json: " + std::string(text)));
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

// [a-z0-9-]{1,30}
bool short_name_ok(std::string_view s) {
    if (s.empty() || s.size() > 30) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// One or two items from `words`, two items different.
bool one_or_two_of(const std::vector<std::string>& items, std::initializer_list<std::string_view> words) {
    if (items.empty() || items.size() > 2) return false;
    for (const auto& i : items)
        if (!one_of(i, words)) return false;
    return items.size() == 1 || items[0] != items[1];
}

bool js_file(std::string_view s) { return s.ends_with(".js") || s.ends_with(".mjs"); }

bool in_range(const std::optional<std::uint32_t>& v, std::uint32_t lo, std::uint32_t hi) {
    return !v || (*v >= lo && *v <= hi);
}

constexpr std::array k_store_categories = {"files"sv,        "media"sv,        "games"sv,     "other"sv,
                                           "system"sv,       "finance"sv,      "developer"sv, "education"sv,
                                           "productivity"sv, "communication"sv};
constexpr std::array k_trigger_events = {"network.online"sv, "app.started"sv,   "app.focused"sv,
                                         "notes.changed"sv,  "mail.received"sv, "cloud.fileAdded"sv,
                                         "clipboard.added"sv};

Result<void> addon_rules(const Manifest& m) {
    if (m.addon_of.has_value() != m.addon_kind.has_value())
        return rule_fault("addonOf ve addonKind birlikte verilmeli");
    if (!m.addon_of && m.addons) {
        const auto& a = *m.addons;
        if (!one_or_two_of(a.kinds, {"data", "code"}))
            return rule_fault("addons.kinds data ve/veya code olmalı");
        if (a.schema && char_count(*a.schema) > 60) return rule_fault("addons.schema ≤ 60");
        if (!in_range(a.max_size_mb, 1, 20)) return rule_fault("addons.maxSizeMB 1–20");
    }
    if (m.addon_of) {
        if (!ext_id_ok(*m.addon_of) || *m.addon_of == m.id) return rule_fault("addonOf geçersiz");
        if (m.addons) return rule_fault("eklenti kendi iç mağazasını açamaz (addons)");
        if (!one_of(*m.addon_kind, {"data", "code"})) return rule_fault("addonKind data ya da code olmalı");
        if (*m.addon_kind == "data" &&
            (m.entry.ui || m.entry.background || m.storage || m.shared || m.contributes || m.workers ||
             m.server || !m.pages.empty() || !m.permissions.empty() || !m.triggers.empty() ||
             !m.settings.empty() || !m.dependencies.empty()))
            return rule_fault(
                "veri eklentisinde "
                "entry/pages/permissions/storage/shared/triggers/settings/contributes/workers/"
                "dependencies/server olamaz");
        if (*m.addon_kind == "code" &&
            std::none_of(m.dependencies.begin(), m.dependencies.end(), [&](const Dependency& d) {
                return d.id == *m.addon_of && d.kind == "extends" && d.optional == false;
            }))
            return rule_fault("kodlu eklenti ana uygulamaya zorunlu extends bağımlılığı vermeli");
    }
    if (m.companion_of) {
        if (!program_id_ok(*m.companion_of))
            return rule_fault("companionOf geçerli bir program kimliği olmalı (<yayıncı>.<ad>)");
        if (m.addon_of) return rule_fault("companionOf ve addonOf birlikte olmaz");
    }
    return {};
}

Result<void> contribution_rules(const Manifest& m) {
    if (!m.entry.ui) return rule_fault("contributes entry.ui gerektirir");
    std::set<std::string> ids;
    for (const auto& [point, list] : *m.contributes) {
        if (!one_of(point, {"home.widget", "storage.openWith", "storage.fileAction"}))
            return rule_fault("contributes: bilinmeyen nokta");
        for (const auto& c : list)
            if (!ids.insert(c.id).second) return rule_fault("contributes: aynı id iki kez");
        const bool widget = point == "home.widget";
        if (widget && list.size() > 5) return rule_fault("home.widget: en çok 5 widget");
        for (const auto& c : list) {
            if (!short_name_ok(c.id) || !title_text_ok(c.title))
                return rule_fault("contributes: id [a-z0-9-]{1,30} ve title.tr zorunlu");
            if (std::none_of(m.pages.begin(), m.pages.end(), [&](const Page& p) { return p.id == c.page; }))
                return rule_fault("contributes: page, pages içinde olmalı");
            if (widget) {
                if (c.extensions || c.mime_types || c.mode)
                    return rule_fault("home.widget: extensions/mimeTypes/mode olamaz");
                if (!c.sizes || c.sizes->empty() || c.sizes->size() > 6 ||
                    std::any_of(c.sizes->begin(), c.sizes->end(),
                                [](const WidgetSize& s) { return s.w < 1 || s.w > 4 || s.h < 1 || s.h > 4; }))
                    return rule_fault("home.widget: sizes 1–6 öğe, w/h 1–4");
                if (!in_range(c.min_refresh_sec, 60, 86400))
                    return rule_fault("home.widget: minRefreshSec 60–86400");
            } else {
                if (c.sizes || c.min_refresh_sec || c.configurable)
                    return rule_fault("contributes: sizes/minRefreshSec/configurable yalnız home.widget");
                if (c.mode && !one_of(*c.mode, {"read", "readwrite"}))
                    return rule_fault("contributes: mode read ya da readwrite");
                if (!(c.extensions && !c.extensions->empty()) && !(c.mime_types && !c.mime_types->empty()))
                    return rule_fault("contributes: extensions ya da mimeTypes gerekli");
            }
        }
    }
    return {};
}

}  // namespace

bool manifest_is_data_addon(const Manifest& m) {
    return m.addon_of && m.addon_kind && *m.addon_kind == "data";
}

Result<void> manifest_validate(const Manifest& m) {
    if (!ext_id_ok(m.id)) return rule_fault("id biçimi <yayıncı>.<ad> olmalı (küçük harf, rakam, -)");
    if (const auto n = char_count(m.name); n < 2 || n > 40) return rule_fault("name 2–40 karakter");
    if (!parse_semver(m.version)) return rule_fault("version x.y.z olmalı");
    if (m.api_version != 1) return rule_fault("apiVersion 1 olmalı");
    if (m.min_app_version && !parse_semver(*m.min_app_version))
        return rule_fault("minAppVersion x.y.z olmalı");
    if (!text_within(m.description, 300)) return rule_fault("description.tr zorunlu, ≤ 300");
    if (std::find(k_store_categories.begin(), k_store_categories.end(), m.store_category) ==
        k_store_categories.end())
        return rule_fault("storeCategory geçersiz");
    if (!m.icon.ends_with(".svg") && !m.icon.ends_with(".png"))
        return rule_fault("icon svg ya da png olmalı");
    if (m.homepage && !m.homepage->starts_with("https://")) return rule_fault("homepage https olmalı");
    if (auto r = addon_rules(m); !r) return r;
    if (manifest_is_data_addon(m)) return {};

    if (!m.entry.ui && !m.entry.background) return rule_fault("entry.ui ya da entry.background gerekli");
    if (m.entry.ui && !m.entry.ui->ends_with(".html") && !m.entry.ui->ends_with(".htm"))
        return rule_fault("entry.ui .html olmalı");
    if (m.entry.background && !js_file(*m.entry.background)) return rule_fault("entry.background .js olmalı");
    if (m.entry.ui && (m.pages.empty() || m.pages.size() > 10))
        return rule_fault("ui varsa 1–10 sayfa gerekli");
    for (const auto& p : m.pages)
        if (!short_name_ok(p.id) || !title_text_ok(p.title))
            return rule_fault("sayfa id [a-z0-9-]{1,30} ve title.tr zorunlu");
    if (m.storage && (m.storage->quota_mb < 1 || m.storage->quota_mb > 100))
        return rule_fault("storage.quotaMB 1–100");
    if (m.shared) {
        for (const auto& e : m.shared->exports)
            if (!short_name_ok(e.name)) return rule_fault("shared.exports ad [a-z0-9-]{1,30}");
        for (const auto& i : m.shared->imports)
            if (!short_name_ok(i.name) || !ext_id_ok(i.from)) return rule_fault("shared.imports geçersiz");
    }

    auto perms = manifest_parse_permissions(m);
    if (!perms) return std::unexpected(std::move(perms).error());
    if (!m.companion_of && perms->contains("programs.companion"))
        return rule_fault("programs: companion izni companionOf gerektirir");
    if (!m.entry.background && !m.triggers.empty()) return rule_fault("triggers background gerektirir");
    if (m.entry.background && !perms->contains("background"))
        return rule_fault("background entry için background izni zorunlu");
    for (const auto& t : m.triggers) {
        if (t.form == Trigger::Form::Schedule && !parse_trigger_schedule(t.value))
            return rule_fault("triggers.schedule geçersiz");
        if (t.form == Trigger::Form::Event &&
            std::find(k_trigger_events.begin(), k_trigger_events.end(), t.value) == k_trigger_events.end())
            return rule_fault("triggers.event geçersiz");
    }
    if (m.themes && !one_or_two_of(*m.themes, {"dark", "light"}))
        return rule_fault(R"(themes ["dark"], ["light"] ya da ikisi olmalı)");
    if (m.dependencies.size() > 10) return rule_fault("en çok 10 bağımlılık");
    for (const auto& d : m.dependencies) {
        if (!ext_id_ok(d.id) || d.id == m.id)
            return rule_fault("dependencies: geçersiz ya da kendine bağımlılık");
        if (blank(d.version) || d.version.size() > 64 || d.version.find("||") != std::string::npos)
            return rule_fault("dependencies: sürüm aralığı geçersiz");
        if (d.kind && !one_of(*d.kind, {"uses", "extends"}))
            return rule_fault("dependencies: kind uses ya da extends");
    }
    if (m.contributes)
        if (auto r = contribution_rules(m); !r) return r;
    for (const auto& s : m.settings)
        if (s.key.empty() || !one_of(s.type, {"bool", "string", "number", "select"}))
            return rule_fault("settings öğesi geçersiz");
    if (m.server) {
        const auto& s = *m.server;
        if (s.entry.empty() || char_count(s.entry) > 200 || !js_file(s.entry))
            return rule_fault("server.entry bir js dosyası olmalı");
        if (!in_range(s.tick_hz, 0, 20)) return rule_fault("server.tickHz 0–20 tam sayı");
        if (!in_range(s.max_players, 1, 1000)) return rule_fault("server.maxPlayers 1–1000 tam sayı");
        if (!in_range(s.memory_mb, 16, 128)) return rule_fault("server.memoryMB 16–128 tam sayı");
        if (!perms->contains("velorn.realtime"))
            return rule_fault(
                "server için velorn.realtime izni gerekli (oyuncular sunucuya gerçek zamanlı kanaldan "
                "bağlanır)");
    }
    return {};
}

Result<Manifest> manifest_load(std::string_view bytes) {
    auto read = manifest_read(bytes);
    if (!read) return std::unexpected(Error::message("velorn.json geçersiz: " + read.error().text()));
    if (auto valid = manifest_validate(*read); !valid) return std::unexpected(std::move(valid).error());
    return std::move(*read);
}

}  // namespace velorn::core::ext
