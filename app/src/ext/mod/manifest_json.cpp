#include "app/src/ext/mod/manifest_json.hpp"

namespace velorn::app::ext {
namespace {

using ojson = nlohmann::ordered_json;
using namespace core::ext;

template <class T>
void put_opt(ojson& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = *v;
}

ojson text_json(const Text& t) {
    ojson o = ojson::object();
    o["tr"] = t.tr;
    put_opt(o, "en", t.en);
    return o;
}

ojson contribution_json(const Contribution& c) {
    ojson o = ojson::object();
    o["id"] = c.id;
    o["title"] = text_json(c.title);
    put_opt(o, "icon", c.icon);
    put_opt(o, "extensions", c.extensions);
    put_opt(o, "mimeTypes", c.mime_types);
    o["page"] = c.page;
    put_opt(o, "mode", c.mode);
    if (c.sizes) {
        ojson sizes = ojson::array();
        for (const WidgetSize& s : *c.sizes) sizes.push_back(ojson{{"w", s.w}, {"h", s.h}});
        o["sizes"] = std::move(sizes);
    }
    put_opt(o, "minRefreshSec", c.min_refresh_sec);
    put_opt(o, "configurable", c.configurable);
    return o;
}

template <class T, class F>
ojson array_of(const std::vector<T>& items, F each) {
    ojson a = ojson::array();
    for (const T& i : items) a.push_back(each(i));
    return a;
}

}  // namespace

ojson manifest_to_json(const Manifest& m) {
    ojson o = ojson::object();
    put_opt(o, "$schema", m.schema);
    o["id"] = m.id;
    o["name"] = m.name;
    o["version"] = m.version;
    o["apiVersion"] = m.api_version;
    put_opt(o, "minAppVersion", m.min_app_version);
    o["description"] = text_json(m.description);
    o["storeCategory"] = m.store_category;
    o["icon"] = m.icon;
    put_opt(o, "homepage", m.homepage);
    ojson entry = ojson::object();
    put_opt(entry, "ui", m.entry.ui);
    put_opt(entry, "background", m.entry.background);
    o["entry"] = std::move(entry);
    o["pages"] = array_of(m.pages, [](const Page& p) {
        ojson j = ojson::object();
        j["id"] = p.id;
        j["title"] = text_json(p.title);
        put_opt(j, "icon", p.icon);
        return j;
    });
    o["permissions"] = array_of(m.permissions, [](const ojson& p) { return p; });
    if (m.storage) o["storage"] = ojson{{"quotaMB", m.storage->quota_mb}};
    if (m.shared) {
        ojson s = ojson::object();
        s["exports"] = array_of(m.shared->exports, [](const Export& e) {
            ojson j = ojson::object();
            j["name"] = e.name;
            j["description"] = text_json(e.description);
            return j;
        });
        s["imports"] = array_of(m.shared->imports, [](const Import& i) {
            ojson j = ojson::object();
            j["from"] = i.from;
            j["name"] = i.name;
            return j;
        });
        o["shared"] = std::move(s);
    }
    o["triggers"] = array_of(m.triggers, [](const Trigger& t) {
        ojson j = ojson::object();
        j[t.form == Trigger::Form::Schedule ? "schedule" : "event"] = t.value;
        return j;
    });
    o["settings"] = array_of(m.settings, [](const Setting& s) {
        ojson j = ojson::object();
        j["key"] = s.key;
        j["type"] = s.type;
        j["label"] = text_json(s.label);
        j["default"] = s.default_value;
        if (s.options) j["options"] = *s.options;
        return j;
    });
    put_opt(o, "themes", m.themes);
    o["dependencies"] = array_of(m.dependencies, [](const Dependency& d) {
        ojson j = ojson::object();
        j["id"] = d.id;
        j["version"] = d.version;
        put_opt(j, "optional", d.optional);
        put_opt(j, "kind", d.kind);
        return j;
    });
    if (m.contributes) {
        ojson c = ojson::object();
        for (const auto& [point, list] : *m.contributes) c[point] = array_of(list, contribution_json);
        o["contributes"] = std::move(c);
    }
    put_opt(o, "platforms", m.platforms);
    if (m.platform_note) o["platformNote"] = text_json(*m.platform_note);
    put_opt(o, "workers", m.workers);
    if (m.addons) {
        ojson a = ojson::object();
        a["kinds"] = m.addons->kinds;
        a["open"] = m.addons->open;
        put_opt(a, "schema", m.addons->schema);
        put_opt(a, "maxSizeMB", m.addons->max_size_mb);
        o["addons"] = std::move(a);
    }
    put_opt(o, "addonOf", m.addon_of);
    put_opt(o, "addonKind", m.addon_kind);
    if (m.server) {
        ojson s = ojson::object();
        s["entry"] = m.server->entry;
        put_opt(s, "tickHz", m.server->tick_hz);
        put_opt(s, "maxPlayers", m.server->max_players);
        put_opt(s, "memoryMB", m.server->memory_mb);
        put_opt(s, "userServers", m.server->user_servers);
        o["server"] = std::move(s);
    }
    put_opt(o, "companionOf", m.companion_of);
    return o;
}

}  // namespace velorn::app::ext
