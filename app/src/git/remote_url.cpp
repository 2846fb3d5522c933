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

}  // namespace

std::string_view trim_unicode(std::string_view s) { return trim_unicode_space(s); }

bool git_is_server_url(std::string_view url, std::string_view domain) {
    if (!core::transfer::is_service_host(url, domain)) return false;
    // The path as written: the URL parser would remove dot segments first.
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return false;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) return false;
    const std::string_view path(raw);
    const bool ours = path.size() >= 5 && path.starts_with("/git/");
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
