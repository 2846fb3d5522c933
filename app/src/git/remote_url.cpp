#include "app/src/git/remote_url.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "core/src/base/utf8.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::app::git {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A "." or ".." segment, also with its dots percent-encoded, or a backslash or an encoded slash or
// backslash that a server may take for a separator: a client or server may resolve such a segment,
// so the path served is not the path written.
bool has_dot_segment(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return true;
    for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
        const std::string_view code = path.substr(at + 1, 2);
        if (code == "2f" || code == "2F" || code == "5c" || code == "5C") return true;
    }
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        std::size_t dots = 0;
        bool only_dots = true;
        for (std::size_t i = 0; i < seg.size() && only_dots;) {
            if (seg[i] == '.') {
                ++dots;
                ++i;
            } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
                ++dots;
                i += 3;
            } else {
                only_dots = false;
            }
        }
        if (only_dots && (dots == 1 || dots == 2)) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) { return trim_unicode_space(s); }

bool git_is_server_url(std::string_view url, std::string_view domain) {
    if (!core::transfer::is_service_host(url, domain)) return false;
    // The path as written (the URL parser would remove dot segments first), refused with any dot
    // segment: "/git/../api" starts with "/git/" but reaches "/api".
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return false;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) return false;
    const std::string_view path(raw);
    const bool ours = path.size() >= 5 && path.starts_with("/git/") && !has_dot_segment(path);
    curl_free(raw);
    return ours;
}

bool clone_url_allowed(std::string_view url, std::string_view domain) {
    return git_is_server_url(url, domain) && url.ends_with(".git") && url.find("..") == std::string_view::npos &&
           url.find('?') == std::string_view::npos && url.find('#') == std::string_view::npos;
}

std::string normalize_remote_url(std::string_view url) {
    std::string_view s = trim_unicode(url);
    while (s.ends_with('/')) s.remove_suffix(1);
    if (s.ends_with(".git")) s.remove_suffix(4);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool remote_urls_match(std::string_view a, std::string_view b) {
    return normalize_remote_url(a) == normalize_remote_url(b);
}

std::string sanitize_op_id(std::string_view op_id) {
    std::string out;
    for (char c : op_id) {
        if (out.size() == 64) break;
        if (ascii_alnum(c) || c == '-' || c == '_') out.push_back(c);
    }
    return out;
}

std::string clone_folder_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (out.size() == 100) break;
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_') out.push_back(c);
    }
    if (out.starts_with('.')) out.clear();
    return out;
}

}  // namespace velorn::app::git
