#include "app/src/pdfview/pdfview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <random>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "web/pdfview_assets.hpp"

namespace velorn::app::pdfview {
namespace {

namespace fs = std::filesystem;
using lib::CommandContext;
using lib::CommandResult;

constexpr std::string_view k_sources = "vlpdf://localhost/ http://vlpdf.localhost/ https://vlpdf.localhost/";
constexpr std::uint64_t k_copy_max = 536'870'912;

// Where the viewer's worker may start: a blob of the viewer's own making (its opaque origin can start a
// worker from nothing else), or the scheme's worker module. What the blob then imports is a script
// like any other: script-src governs it, so any script the scheme serves may load there.
std::string worker_sources() {
    std::string out = "blob:";
    for (std::string_view prefix : {"vlpdf://localhost/", "http://vlpdf.localhost/", "https://vlpdf.localhost/"})
        out += fmt::format(" {}pdf.worker.min.mjs", prefix);
    return out;
}

std::string content_policy() {
    const std::string s(k_sources);
    return fmt::format("default-src 'none'; script-src {0} 'wasm-unsafe-eval'; style-src {0} 'unsafe-inline'; "
                       "img-src data: blob:; font-src {0} data: blob:; connect-src {0}; worker-src {1}; "
                       "frame-src 'none'; child-src 'none'; form-action 'none'; base-uri 'none'; object-src 'none'; "
                       // Only the application's own pages frame the viewer.
                       "frame-ancestors velorn-app://localhost http://velorn-app.localhost https://velorn-app.localhost",
                       s, worker_sources());
}

shell::SchemeResponse response(int status, std::string type, std::string body) {
    shell::SchemeResponse r{status, std::move(type), {}, std::move(body)};
    r.headers = {{"content-security-policy", content_policy()},
                 {"x-content-type-options", "nosniff"},
                 {"referrer-policy", "no-referrer"},
                 {"x-dns-prefetch-control", "off"},
                 {"cache-control", "no-cache"},
                 {"access-control-allow-origin", "*"}};
    return r;
}

bool pdfview_keeps(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
               c == ')' || c == '-' || c == '_';
    }
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// "%XX" becomes that byte; the bytes are then read as UTF-8, each bad sequence as U+FFFD.
std::string decode_name(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(bytes, i, len);
        append_utf8(out, c == k_not_scalar ? U'\uFFFD' : c);
        i += len;
    }
    return out;
}

bool has_pdf_mark(std::string_view body) {
    if (body.size() < 5) return false;
    return body.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

}  // namespace

shell::SchemeResponse pdfview_answer(const shell::SchemeRequest& request) {
    const std::string& label = request.window_label;
    if (label != "main" && !label.starts_with("pip-")) return response(403, "text/plain", "forbidden");
    if (request.method != "GET" && request.method != "HEAD") return response(405, "text/plain", "");
    std::string_view path = request.path;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "viewer.html";
    const auto file = web::pdfview_find(path);
    if (!file) return response(404, "text/plain", "not found");
    std::string body;
    if (request.method == "GET")
        body.assign(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    auto r = response(200, std::string(file->content_type), std::move(body));
    return r;
}

shell::SchemeHandler pdfview_scheme_handler() { return shell::answer_now(pdfview_answer); }

std::string pdfview_safe_name(std::string_view given) {
    std::string_view name = trim_unicode_space(given);
    for (bool cut = true; cut;) {
        cut = false;
        if (name.ends_with(".pdf")) {
            name.remove_suffix(4);
            cut = true;
        }
    }
    while (name.ends_with(".PDF")) name.remove_suffix(4);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size() && chars < 80; ++chars) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(name, i, len);
        if (c != k_not_scalar && pdfview_keeps(c)) {
            out.append(name.substr(i, len));
        } else {
            out.push_back('_');
        }
        i += len;
    }
    const auto first = out.find_first_not_of("_ ");
    if (first == std::string::npos) return "belge.pdf";
    out = out.substr(first, out.find_last_not_of("_ ") - first + 1);
    return out + ".pdf";
}

Result<fs::path> pdfview_copy_folder(const fs::path& runtime) {
    const fs::path folder = runtime / "pdf";
    std::error_code ec;
    fs::create_directories(runtime, ec);
    if (ec) return std::unexpected(Error::message(ec.message()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::from_errno(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno));
    // Another user's folder, or a link put in its place, is never written into.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(Error::message("güvensiz klasör"));
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const auto written = it->last_write_time(e2);
        if (e2) continue;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - written).count() > 86'400) fs::remove(it->path(), e2);
    }
    return folder;
}

namespace {

boost::asio::awaitable<CommandResult> open_system_command(CommandContext& ctx) {
    if (ctx.window_label() != "main") co_return fail(Error::message("forbidden"));
    if (!ctx.raw()) co_return fail(Error::message("raw_body_expected"));
    if (ctx.body().size() > k_copy_max) co_return fail(Error::message("too_large"));
    if (!has_pdf_mark(ctx.body())) co_return fail(Error::message("not_pdf"));
    std::string name;
    if (auto h = ctx.header("x-name")) {
        const bool visible = std::all_of(h->begin(), h->end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
        if (visible) name = decode_name(*h);
    }
    lib::App& app = ctx.app();
    const fs::path runtime = app.dirs().runtime;
    auto job = core::ctx::core_spawn_blocking([runtime, name, body = ctx.body()]() -> Result<fs::path> {
        auto folder = pdfview_copy_folder(runtime);
        if (!folder) return std::unexpected(folder.error());
        thread_local std::mt19937 random(std::random_device{}());
        fs::path target = *folder / fmt::format("{:08x}-{}", static_cast<std::uint32_t>(random()), pdfview_safe_name(name));
        if (auto ok = core::fs::core_write_file_atomic(target, body); !ok) return std::unexpected(ok.error());
        return target;
    });
    auto written = co_await core::ctx::async_join(std::move(job));
    if (!written) co_return fail(Error::message(written.error().what));
    if (!*written) co_return fail(Error::message(written->error().text()));
    if (auto opened = app.opener().open_path((*written)->string()); !opened) co_return fail(Error::message(opened.error()));
    co_return lib::ReplyJson(nullptr);
}

}  // namespace

void register_pdfview_commands(lib::CommandTable& t) { lib::add_async(t, "pdf_open_system", open_system_command); }

}  // namespace velorn::app::pdfview
