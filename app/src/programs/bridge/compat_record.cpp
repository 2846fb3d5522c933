#include "app/src/programs/bridge/compat_record.hpp"

#include <algorithm>

#include "app/src/programs/bridge/descriptor.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::programs::bridge {
namespace {

inline constexpr log::Target k_log{"app_lib::program_bridge"};
using OJson = nlohmann::ordered_json;

const OJson* field(const OJson& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::vector<std::string>> texts(const OJson* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<programs::installed::UiSpec> read_ui(const OJson& ui) {
    if (!ui.is_object()) return std::nullopt;
    const auto* transport = field(ui, "transport");
    if (!transport || !transport->is_string()) return std::nullopt;
    const auto& t = transport->get_ref<const std::string&>();
    programs::installed::UiSpec spec;
    if (t == "unix") {
        const auto* path = field(ui, "path");
        if (!path || !path->is_string() || !ui_unix_path_ok(path->get_ref<const std::string&>())) return std::nullopt;
        std::string p = path->get<std::string>();
        if (p.starts_with("runtime:")) p.erase(0, 8);  // below the run folder
        spec.endpoint = programs::installed::UnixEndpoint{p};
    } else if (t == "http") {
        programs::installed::HttpEndpoint h;
        if (const auto* port = field(ui, "port")) {
            if (!port->is_number_unsigned() || port->get<std::uint64_t>() < 1024 || port->get<std::uint64_t>() > 65535)
                return std::nullopt;
            h.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
        }
        if (const auto* file = field(ui, "portFile")) {
            if (!file->is_string() || !bridge_port_file_name_ok(file->get_ref<const std::string&>())) return std::nullopt;
            h.portFile = file->get<std::string>();
        }
        if (h.port.has_value() == h.portFile.has_value()) return std::nullopt;
        h.handshake = h.port ? programs::installed::Handshake::Env : programs::installed::Handshake::File;
        if (const auto* hs = field(ui, "handshake"); hs && hs->is_string()) {
            if (hs->get<std::string>() == "env") h.handshake = programs::installed::Handshake::Env;
            else if (hs->get<std::string>() == "file" && h.portFile) h.handshake = programs::installed::Handshake::File;
            else return std::nullopt;
        }
        spec.endpoint = h;
    } else {
        return std::nullopt;  // a pipe is a Windows endpoint
    }
    if (const auto* url = field(ui, "urlPath")) {
        if (!url->is_string() || !ui_url_path_ok(url->get_ref<const std::string&>())) return std::nullopt;
        spec.urlPath = url->get<std::string>();
    }
    if (const auto* args = field(ui, "args")) {
        auto list = texts(args);
        if (!list || !program_args_ok(*list)) return std::nullopt;
        spec.args = std::move(list);
    }
    // A server handed its token in the environment must be started by the application.
    const auto* http = std::get_if<programs::installed::HttpEndpoint>(&spec.endpoint);
    if (http && http->handshake == programs::installed::Handshake::Env && !spec.args) return std::nullopt;
    return spec;
}

std::optional<programs::installed::BgSpec> read_background(const OJson& bg) {
    if (!bg.is_object()) return std::nullopt;
    auto args = texts(field(bg, "args"));
    if (!args || args->empty() || !program_args_ok(*args)) return std::nullopt;
    programs::installed::BgSpec spec{std::move(*args), false};
    if (const auto* persist = field(bg, "persist")) {
        if (!persist->is_boolean()) return std::nullopt;
        spec.persist = persist->get<bool>();
    }
    return spec;
}

}  // namespace

bool ui_url_path_ok(std::string_view p) {
    if (p.empty() || p.size() > 200 || p.front() != '/' || p.find("..") != std::string_view::npos ||
        p.find("//") != std::string_view::npos)
        return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_' || c == '~';
    });
}

bool program_args_ok(const std::vector<std::string>& args) {
    return args.size() <= 16 && std::all_of(args.begin(), args.end(), [](const std::string& a) {
               return a.size() <= 256 && a.find('\0') == std::string::npos;
           });
}

bool ui_unix_path_ok(std::string_view path) {
    if (path.empty() || path.size() > 100 || path.find("..") != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos)
        return false;
    std::string_view rest;
    if (path.starts_with("runtime:")) rest = path.substr(8);
    else if (path.size() >= 5 && path.starts_with("/run/")) rest = path.substr(5);
    else return false;
    const auto last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
    return bridge_socket_name_ok(rest) && last.size() >= 6 && last.ends_with(".sock");
}

CompatParts program_compat_read(const OJson& record) {
    CompatParts out;
    const OJson* compat = field(record, "compat");
    const OJson empty = OJson::object();
    const OJson& c = compat && compat->is_object() ? *compat : empty;
    const OJson* pn = field(c, "processName");
    if (!pn || !pn->is_string()) pn = field(record, "processName");
    if (pn && pn->is_string() && programs::installed::process_name_usable(pn->get<std::string>())) out.processName = pn->get<std::string>();
    if (const auto* ui = field(c, "ui")) out.ui = read_ui(*ui);
    if (const auto* bg = field(c, "background")) out.background = read_background(*bg);
    if (const auto* bridge = field(c, "bridge"); bridge && bridge->is_object()) {
        if (auto d = program_bridge_descriptor_read(*bridge, "linux")) {
            out.bridge = *bridge;
        } else {
            k_log.warn("programs: imzalı kayıttaki compat.bridge bu sistem için geçersiz ({}); köprü kapalı", d.error());
        }
    }
    return out;
}

}  // namespace velorn::app::programs::bridge
