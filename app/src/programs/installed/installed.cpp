#include "app/src/programs/installed/installed.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>

namespace velorn::app::programs::installed {
namespace {

using Kind = TreeNode::Kind;

// A fault met while reading; caught at the map's reader and turned into its error.
struct RecordFault {
    std::size_t at;
    std::string message;
};

[[noreturn]] void fault(const TreeNode& n, std::string message) { throw RecordFault{n.end, std::move(message)}; }

std::string found_text(const TreeNode& n) {
    switch (n.kind) {
        case Kind::String: return fmt::format("string \"{}\"", n.text);
        case Kind::Signed: return fmt::format("integer `{}`", n.signed_value);
        case Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
        case Kind::Float: return fmt::format("floating point `{}`", n.float_value);
        case Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
        case Kind::Null: return "null";
        case Kind::Object: return "map";
        case Kind::Array: return "sequence";
    }
    return "value";
}

[[noreturn]] void invalid_type(const TreeNode& n, std::string_view expected) {
    fault(n, fmt::format("invalid type: {}, expected {}", found_text(n), expected));
}

// The listed members of one object: each at most once, the rest skipped.
class Members {
  public:
    Members(const TreeNode& obj, std::string_view what, std::initializer_list<std::string_view> listed) : m_obj(obj) {
        if (obj.kind != Kind::Object) invalid_type(obj, what);
        std::set<std::string_view> seen;
        for (const auto& [k, v] : obj.members) {
            bool known = false;
            for (auto l : listed) known = known || l == k;
            if (!known) continue;
            if (!seen.insert(k).second) fault(v, fmt::format("duplicate field `{}`", k));
            m_found.emplace_back(k, &v);
        }
    }
    const TreeNode* get(std::string_view key) const {
        for (const auto& [k, v] : m_found)
            if (k == key) return v;
        return nullptr;
    }
    const TreeNode& need(std::string_view key) const {
        if (const auto* v = get(key)) return *v;
        fault(m_obj, fmt::format("missing field `{}`", key));
    }
    // Present and not null.
    const TreeNode* opt(std::string_view key) const {
        const auto* v = get(key);
        return v && v->kind != Kind::Null ? v : nullptr;
    }

  private:
    const TreeNode& m_obj;
    std::vector<std::pair<std::string_view, const TreeNode*>> m_found;
};

std::string read_string(const TreeNode& n) {
    if (n.kind != Kind::String) invalid_type(n, "a string");
    return n.text;
}

std::optional<std::string> read_opt_string(const Members& m, std::string_view key) {
    if (const auto* v = m.opt(key)) return read_string(*v);
    return std::nullopt;
}

std::vector<std::string> read_strings(const TreeNode& n) {
    if (n.kind != Kind::Array) invalid_type(n, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : n.items) out.push_back(read_string(item));
    return out;
}

// A tagged union: the tag anywhere among the members, a case-sensitive variant name.
std::size_t read_tag(const TreeNode& n, std::string_view union_name, std::string_view tag,
                     const std::array<std::string_view, 3>& variants) {
    Members m(n, union_name, {tag});
    const TreeNode& t = m.need(tag);
    if (t.kind != Kind::String) invalid_type(t, "variant identifier");
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (t.text == variants[i]) return i;
    fault(t, fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", t.text, variants[0], variants[1],
                         variants[2]));
}

Launch read_launch(const TreeNode& n) {
    switch (read_tag(n, "internally tagged enum Launch", "os", {"linux", "windows", "macos"})) {
        case 0: {
            Members m(n, "struct variant Launch::Linux", {"desktopId"});
            return LinuxLaunch{read_string(m.need("desktopId"))};
        }
        case 1: {
            Members m(n, "struct variant Launch::Windows", {"uninstallKey", "exe"});
            WindowsLaunch w;
            w.uninstallKey = read_string(m.need("uninstallKey"));
            w.exe = read_string(m.need("exe"));
            return w;
        }
        default: {
            Members m(n, "struct variant Launch::Macos", {"bundleId", "exe"});
            MacosLaunch mac;
            mac.bundleId = read_string(m.need("bundleId"));
            mac.exe = read_opt_string(m, "exe");
            return mac;
        }
    }
}

UiEndpoint read_endpoint(const TreeNode& n) {
    switch (read_tag(n, "internally tagged enum UiEndpoint", "transport", {"unix", "pipe", "http"})) {
        case 0: {
            Members m(n, "struct variant UiEndpoint::Unix", {"path"});
            return UnixEndpoint{read_string(m.need("path"))};
        }
        case 1: {
            Members m(n, "struct variant UiEndpoint::Pipe", {"pipe"});
            return PipeEndpoint{read_string(m.need("pipe"))};
        }
        default: {
            Members m(n, "struct variant UiEndpoint::Http", {"port", "portFile", "handshake"});
            HttpEndpoint h;
            if (const auto* p = m.opt("port")) {
                if (p->kind == Kind::Signed) fault(*p, fmt::format("invalid value: {}, expected u16", found_text(*p)));
                if (p->kind != Kind::Unsigned) invalid_type(*p, "u16");
                if (p->unsigned_value > 65535)
                    fault(*p, fmt::format("invalid value: {}, expected u16", found_text(*p)));
                h.port = static_cast<std::uint16_t>(p->unsigned_value);
            }
            h.portFile = read_opt_string(m, "portFile");
            const TreeNode& hs = m.need("handshake");
            if (hs.kind != Kind::String) invalid_type(hs, "enum Handshake");
            if (hs.text == "file") h.handshake = Handshake::File;
            else if (hs.text == "env") h.handshake = Handshake::Env;
            else fault(hs, fmt::format("unknown variant `{}`, expected `file` or `env`", hs.text));
            return h;
        }
    }
}

UiSpec read_ui(const TreeNode& n) {
    Members m(n, "struct UiSpec", {"endpoint", "urlPath", "args"});
    UiSpec ui;
    ui.endpoint = read_endpoint(m.need("endpoint"));
    ui.urlPath = read_opt_string(m, "urlPath");
    if (const auto* a = m.opt("args")) ui.args = read_strings(*a);
    return ui;
}

BgSpec read_bg(const TreeNode& n) {
    Members m(n, "struct BgSpec", {"args", "persist"});
    BgSpec bg;
    bg.args = read_strings(m.need("args"));
    if (const auto* p = m.get("persist")) {
        if (p->kind != Kind::Bool) invalid_type(*p, "a boolean");
        bg.persist = p->boolean;
    }
    return bg;
}

Widget read_widget(const TreeNode& n) {
    Members m(n, "struct Widget", {"extensionId", "widgetId"});
    return Widget{read_string(m.need("extensionId")), read_string(m.need("widgetId"))};
}

Installed read_installed(const TreeNode& n) {
    Members m(n, "struct Installed",
              {"id", "version", "platform", "launch", "processName", "bridge", "widget", "name", "installedAt", "ui",
               "background", "runMode", "appPath", "appSha256"});
    Installed r;
    r.id = read_string(m.need("id"));
    r.version = read_string(m.need("version"));
    r.platform = read_string(m.need("platform"));
    if (const auto* v = m.opt("launch")) r.launch = read_launch(*v);
    r.processName = read_opt_string(m, "processName");
    if (const auto* v = m.opt("bridge")) r.bridge = v->to_json();
    if (const auto* v = m.opt("widget")) r.widget = read_widget(*v);
    r.name = read_opt_string(m, "name");
    if (const auto* v = m.get("installedAt")) {
        if (v->kind == Kind::Signed) r.installedAt = v->signed_value;
        else if (v->kind == Kind::Unsigned) {
            if (v->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fault(*v, fmt::format("invalid value: {}, expected i64", found_text(*v)));
            r.installedAt = static_cast<std::int64_t>(v->unsigned_value);
        } else invalid_type(*v, "i64");
    }
    if (const auto* v = m.opt("ui")) r.ui = read_ui(*v);
    if (const auto* v = m.opt("background")) r.background = read_bg(*v);
    r.runMode = read_opt_string(m, "runMode");
    r.appPath = read_opt_string(m, "appPath");
    r.appSha256 = read_opt_string(m, "appSha256");
    return r;
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json launch_json(const Launch& l) {
    nlohmann::ordered_json o;
    if (const auto* x = std::get_if<LinuxLaunch>(&l)) {
        o["os"] = "linux";
        o["desktopId"] = x->desktopId;
    } else if (const auto* w = std::get_if<WindowsLaunch>(&l)) {
        o["os"] = "windows";
        o["uninstallKey"] = w->uninstallKey;
        o["exe"] = w->exe;
    } else {
        const auto& m = std::get<MacosLaunch>(l);
        o["os"] = "macos";
        o["bundleId"] = m.bundleId;
        if (m.exe) o["exe"] = *m.exe;
    }
    return o;
}

nlohmann::ordered_json endpoint_json(const UiEndpoint& e) {
    nlohmann::ordered_json o;
    if (const auto* u = std::get_if<UnixEndpoint>(&e)) {
        o["transport"] = "unix";
        o["path"] = u->path;
    } else if (const auto* p = std::get_if<PipeEndpoint>(&e)) {
        o["transport"] = "pipe";
        o["pipe"] = p->pipe;
    } else {
        const auto& h = std::get<HttpEndpoint>(e);
        o["transport"] = "http";
        o["port"] = h.port ? nlohmann::ordered_json(*h.port) : nlohmann::ordered_json(nullptr);
        o["portFile"] = opt_json(h.portFile);
        o["handshake"] = h.handshake == Handshake::File ? "file" : "env";
    }
    return o;
}

}  // namespace

nlohmann::ordered_json installed_to_json(const Installed& r) {
    nlohmann::ordered_json o;
    o["id"] = r.id;
    o["version"] = r.version;
    o["platform"] = r.platform;
    o["launch"] = r.launch ? launch_json(*r.launch) : nlohmann::ordered_json(nullptr);
    o["processName"] = opt_json(r.processName);
    if (r.bridge) o["bridge"] = *r.bridge;
    o["widget"] = r.widget ? nlohmann::ordered_json{{"extensionId", r.widget->extensionId},
                                                    {"widgetId", r.widget->widgetId}}
                           : nlohmann::ordered_json(nullptr);
    o["name"] = opt_json(r.name);
    o["installedAt"] = r.installedAt;
    if (r.ui) {
        nlohmann::ordered_json ui;
        ui["endpoint"] = endpoint_json(r.ui->endpoint);
        ui["urlPath"] = opt_json(r.ui->urlPath);
        ui["args"] = r.ui->args ? nlohmann::ordered_json(*r.ui->args) : nlohmann::ordered_json(nullptr);
        o["ui"] = std::move(ui);
    } else {
        o["ui"] = nullptr;
    }
    if (r.background) {
        nlohmann::ordered_json bg;
        bg["args"] = r.background->args;
        bg["persist"] = r.background->persist;
        o["background"] = std::move(bg);
    } else {
        o["background"] = nullptr;
    }
    o["runMode"] = opt_json(r.runMode);
    if (r.appPath) o["appPath"] = *r.appPath;
    if (r.appSha256) o["appSha256"] = *r.appSha256;
    return o;
}

Result<ProgramMap> program_record_read(const TreeNode& value, std::string_view text) {
    try {
        if (value.kind != Kind::Object) invalid_type(value, "a map");
        ProgramMap out;
        for (const auto& [key, record] : value.members) out.insert_or_assign(key, read_installed(record));
        return out;
    } catch (const RecordFault& f) {
        return fail("invalid_record", tree_error_text(text, f.at, f.message));
    }
}

nlohmann::ordered_json program_record_write(const ProgramMap& programs) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [id, record] : programs) out[id] = installed_to_json(record);
    return out;
}

std::optional<std::string> program_platform_os(std::string_view platform) {
    const auto os = platform.substr(0, platform.find('-'));
    for (std::string_view known : {"linux", "macos", "windows", "android"})
        if (os == known) return std::string(os);
    return std::nullopt;
}

bool process_name_usable(const std::optional<std::string>& name) {
    if (!name || name->empty() || name->size() > 64) return false;
    for (unsigned char c : *name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '+' || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace velorn::app::programs::installed
