#include "app/src/ext/bridge/content.hpp"

#include <sys/stat.h>

#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/package/unpack.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/keyed_gate.hpp"
#include "core/src/ext/package_path.hpp"
#include "core/src/fs/regular_file.hpp"
#include "shell/include/call_trace.hpp"
#include "web/assets.hpp"

namespace velorn::app::ext {
namespace {

constexpr std::string_view k_strict_policy =
    "default-src 'none'; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'; "
    "object-src 'none'";
constexpr std::string_view k_sdk_path = "_vl/sdk.js";
constexpr std::array<std::string_view, 3> k_origins = {"velorn-ext://localhost", "http://velorn-ext.localhost",
                                                      "https://velorn-ext.localhost"};

// Reports the page's load problems and announces it to the hosting window with its token.
constexpr std::string_view k_diag_function =
    R"JS((function(t){var p=window.parent,s=document.currentScript;if(s&&s.parentNode)s.parentNode.removeChild(s);)JS"
    R"JS(function r(k,m){try{p.postMessage({type:"vl:diag",k:k,m:String(m).slice(0,400)},"*")}catch(e){}})JS"
    R"JS(document.addEventListener("securitypolicyviolation",function(e){r("csp",e.violatedDirective+" "+e.blockedURI)});)JS"
    R"JS(window.addEventListener("error",function(e){var t=e.target||{};r("error",(e.message||"")+" "+(e.filename||t.src||t.href||"")+":"+(e.lineno||""))},true);)JS"
    R"JS(window.addEventListener("unhandledrejection",function(e){var x=e.reason;r("reject",x&&x.stack||x&&x.message||x)});)JS"
    R"JS(var ce=console.error;console.error=function(){try{r("console",Array.prototype.map.call(arguments,function(a){return a&&a.stack||String(a)}).join(" "))}catch(e){}return ce.apply(console,arguments)};)JS"
    R"JS(window.addEventListener("load",function(){r("load","velorn="+typeof velorn+" url="+location.href.split("?")[0]);)JS"
    R"JS(try{p.postMessage({type:"vl:ready",tok:t},"*")}catch(e){}})}))JS";

shell::SchemeResponse response(int status, std::string content_type, std::string body, std::string policy) {
    shell::SchemeResponse r;
    r.status = status;
    r.content_type = content_type;
    r.headers = {{"content-type", std::move(content_type)},
                 {"content-security-policy", std::move(policy)},
                 {"x-content-type-options", "nosniff"},
                 {"referrer-policy", "no-referrer"},
                 {"x-dns-prefetch-control", "off"},
                 {"cache-control", "no-cache"}};
    r.body = std::move(body);
    return r;
}

shell::SchemeResponse error_answer(int status, std::string text) {
    return response(status, "text/plain; charset=utf-8", std::move(text), std::string(k_strict_policy));
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_repaired(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (utf8_scalar_at(s, i, len) == k_not_scalar) {
            out += "\xEF\xBF\xBD";
            i += 1;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The types of the files a package may hold, then the system's table for the rest.
const std::map<std::string, std::string, std::less<>>& mime_table() {
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> t;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, ext;
            if (!(words >> type)) continue;
            while (words >> ext) t.emplace(lower(ext), type);
        }
        const std::pair<const char*, const char*> built_in[] = {
            {"js", "text/javascript"},   {"mjs", "application/javascript"}, {"htm", "text/html"},
            {"html", "text/html"},       {"css", "text/css"},               {"txt", "text/plain"},
            {"map", "text/plain"},       {"md", "text/markdown"},           {"json", "application/json"},
            {"svg", "image/svg+xml"},    {"png", "image/png"},              {"jpg", "image/jpeg"},
            {"jpeg", "image/jpeg"},      {"gif", "image/gif"},              {"webp", "image/webp"},
            {"avif", "image/avif"},      {"ico", "image/x-icon"},           {"ttf", "font/ttf"},
            {"otf", "application/font-sfnt"}, {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
            {"wasm", "application/wasm"},
        };
        for (const auto& [ext, type] : built_in) t[ext] = type;
        return t;
    }();
    return table;
}

}  // namespace

std::vector<std::string> ext_extensions_for_type(std::string_view type) {
    const auto slash = type.find('/');
    const std::string_view top = type.substr(0, slash);
    const std::string_view sub = slash == std::string_view::npos ? std::string_view("*") : type.substr(slash + 1);
    std::vector<std::string> out;
    for (const auto& [ext, t] : mime_table()) {
        const std::string_view tv(t);
        const auto ts = tv.find('/');
        const bool top_ok = top == "*" || tv.substr(0, ts) == top;
        const bool sub_ok = sub == "*" || (ts != std::string_view::npos && tv.substr(ts + 1) == sub);
        if (top_ok && sub_ok) out.push_back(ext);
    }
    return out;
}

namespace {

struct Target {
    std::string path;   // without the query
    std::string query;  // raw, without "?"
};

Target split_uri(std::string_view uri) {
    std::size_t start = uri.find("://");
    start = start == std::string_view::npos ? 0 : uri.find('/', start + 3);
    if (start == std::string_view::npos) return {"/", ""};
    std::string_view rest = uri.substr(start);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return {std::string(rest), ""};
    return {std::string(rest.substr(0, q)), std::string(rest.substr(q + 1))};
}

std::string frame_key_of(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        if (pair.starts_with("vl=")) return std::string(pair.substr(3));
        start = end + 1;
    }
    return {};
}

bool under(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

struct ContentBytes {
    std::string bytes;
    std::shared_ptr<const void> place;  // among the extension's bytes held, while the answer lives
};

// A regular file of no more than a package may unpack to, read whole (links were resolved before),
// once its size has a place among the extension's answers held; a 404 "not found" for anything else:
// a pipe or device is never opened for reading, and a file past the bound (a damaged folder, a sparse
// file of many gigabytes put there from outside, one grown since its size was seen) is read no
// further. A 403 "busy" when the extension's answers hold too much already.
std::expected<ContentBytes, shell::SchemeResponse> content_file_bytes(const std::string& ext_id,
                                                                      const std::filesystem::path& path) {
    static core::ctx::KeyedGate held(k_content_bytes_per_extension);
    auto fd = core::fs::open_regular(path);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > k_unpacked_max_bytes)
        return std::unexpected(error_answer(404, "not found"));
    const auto size = static_cast<std::size_t>(st.st_size);
    auto place = held.enter(ext_id, size + k_content_answer_share);
    if (!place) return std::unexpected(error_answer(403, "busy"));
    auto bytes = core::fs::read_up_to(fd->get(), size);
    if (!bytes) return std::unexpected(error_answer(404, "not found"));
    return ContentBytes{std::move(*bytes), std::make_shared<core::ctx::KeyedGate::Ticket>(std::move(*place))};
}

}  // namespace

std::string ext_content_csp(std::string_view ext_id, std::string_view version, bool workers) {
    std::string s;
    for (auto origin : k_origins) {
        s += " " + std::string(origin) + "/" + std::string(ext_id) + "/" + std::string(version) + "/";
        s += " " + std::string(origin) + "/_vl/";
    }
    return "default-src" + s + "; script-src" + s + " 'wasm-unsafe-eval'; style-src" + s +
           " 'unsafe-inline'; font-src" + s + " data:; media-src" + s + " blob: data:; img-src" + s +
           " data: blob:; worker-src " + (workers ? "blob:" : "'none'") +
           "; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'; object-src 'none'";
}

std::string ext_html_inject(std::string_view page, std::string_view policy, std::string_view script) {
    const std::string text = utf8_repaired(page);
    std::size_t p = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t c = p;
    const auto blank = [](char ch) { return ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' '; };
    while (true) {
        while (c < text.size() && blank(text[c])) ++c;
        if (text.compare(c, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", c + 4);
            if (end == std::string::npos) break;
            p = c = end + 3;
            if (c < text.size()) continue;
            break;
        }
        if (text.size() - c >= 9 && lower(std::string_view(text).substr(c, 9)) == "<!doctype") {
            const std::size_t end = text.find('>', c);
            if (end != std::string::npos) p = end + 1;
        }
        break;
    }
    std::string block = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
    block += "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">";
    block += "<style>:root{color-scheme:dark;background:#0f1115;color:#e6e6e6}</style>";
    block += script;
    block += "<script src=\"/_vl/sdk.js\"></script>";
    return text.substr(0, p) + block + text.substr(p);
}

std::string ext_content_type(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    std::string type = "application/octet-stream";
    if (dot != std::string_view::npos && dot != 0 && name != "..") {
        const auto& table = mime_table();
        if (auto it = table.find(lower(name.substr(dot + 1))); it != table.end()) type = it->second;
    }
    if (type == "application/javascript" || type == "text/javascript") return "text/javascript; charset=utf-8";
    if (type == "text/html") return "text/html; charset=utf-8";
    if (type.starts_with("text/") || type == "image/svg+xml" || type == "application/json")
        return type + "; charset=utf-8";
    return type;
}

namespace {

shell::SchemeResponse answer_request(ExtState& state, const shell::SchemeRequest& request) {
    const std::string& label = request.window_label;
    if (label != "main" && !label.starts_with("pip-")) return error_answer(403, "forbidden");
    if (request.method != "GET" && request.method != "HEAD") return error_answer(405, "method");
    const Target target = split_uri(request.uri);
    std::string_view raw = target.path.empty() ? std::string_view("/") : std::string_view(target.path);
    while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    const std::string decoded = utf8_repaired(percent_decode(raw));
    if (decoded == k_sdk_path) {
        auto sdk = web::find_asset("ext/sdk.js");
        std::string body = sdk ? std::string(reinterpret_cast<const char*>(sdk->bytes.data()), sdk->bytes.size())
                               : std::string();
        return response(200, "text/javascript; charset=utf-8", std::move(body), std::string(k_strict_policy));
    }
    const std::size_t first = decoded.find('/');
    const std::size_t second = first == std::string::npos ? std::string::npos : decoded.find('/', first + 1);
    if (second == std::string::npos) return error_answer(404, "not found");
    const std::string ext_id = decoded.substr(0, first);
    const std::string version = decoded.substr(first + 1, second - first - 1);
    const std::string file = decoded.substr(second + 1);
    auto entry = ext_find_install(state, ext_id);
    if (!entry) return error_answer(404, "not installed");
    if (label.starts_with("pip-") && label != ext_window_label(ext_id)) return error_answer(403, "forbidden");
    if (!entry->enabled || entry->blocked || entry->error || !entry->manifest || version != entry->version)
        return error_answer(403, "disabled");
    if (!core::ext::package_path_ok(file)) return error_answer(400, "bad path");
    std::filesystem::path joined = entry->package_dir / file;
    if (entry->dev) {
        std::error_code e1, e2;
        auto real_file = std::filesystem::canonical(joined, e1);
        auto real_dir = std::filesystem::canonical(entry->package_dir, e2);
        if (e1 || e2 || !under(real_file, real_dir)) return error_answer(404, "not found");
        joined = real_file;
    }
    auto read = content_file_bytes(entry->id, joined);
    if (!read) return std::move(read.error());
    std::string bytes = std::move(read->bytes);
    const std::string type = ext_content_type(file);
    const bool workers = entry->manifest->workers.value_or(false);
    std::string policy = ext_content_csp(entry->id, entry->version, workers);
    if (!type.starts_with("text/html")) {
        auto answer = response(200, type, std::move(bytes), std::move(policy));
        answer.held = std::move(read->place);
        return answer;
    }

    const std::string key = frame_key_of(target.query);
    const std::string token = random_hex_id();
    {
        std::lock_guard lock(state.mutex);
        auto it = state.frames.find(key);
        if (it == state.frames.end() || it->second.ext_id != entry->id || it->second.window != label)
            return error_answer(403, "frame key");
        it->second.token = token;
        it->second.announced = false;
    }
    const std::string nonce = random_hex_id();
    const std::size_t at = policy.find("script-src ");
    if (at != std::string::npos) policy.replace(at, 11, "script-src 'nonce-" + nonce + "' ");
    const std::string script = "<script nonce=\"" + nonce + "\">" + std::string(k_diag_function) + "(\"" + token +
                               "\")</script>";
    auto answer = response(200, "text/html; charset=utf-8", ext_html_inject(bytes, policy, script), policy);
    answer.held = std::move(read->place);
    return answer;
}

}  // namespace

shell::SchemeResponse ext_protocol_answer(ExtState& state, const shell::SchemeRequest& request) {
    auto answer = answer_request(state, request);
    // Extension frames are sandboxed to opaque origins, so their module scripts and fonts are
    // cross-origin loads ("Origin: null"): those may read the answer; no other origin may.
    if (shell::find_header(request.headers, "origin") == "null")
        answer.headers.push_back({"access-control-allow-origin", "null"});
    return answer;
}

shell::SchemeHandler ext_protocol_handler(std::weak_ptr<lib::App> weak) {
    return [weak](shell::SchemeRequest request, std::shared_ptr<shell::SchemeResponder> responder) {
        auto app = weak.lock();
        auto state = app ? app->states().get<ExtState>() : nullptr;
        if (!state) {
            responder->respond(error_answer(404, "not installed"));
            return;
        }
        shell::call_trace_mark("ext.post", request.uri);
        app->runtime().blocking().post([state, request = std::move(request), responder]() mutable {
            shell::call_trace_mark("ext.worker", request.uri);
            shell::SchemeResponse answer = ext_protocol_answer(*state, request);
            shell::call_trace_mark("ext.answer", request.uri);
            // HEAD: the same status and headers, no body.
            if (request.method == "HEAD") answer.body.clear();
            responder->respond(std::move(answer));
        });
    };
}

}  // namespace velorn::app::ext
