#include "core/src/net/url_split.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/src/base/ascii.hpp"

namespace velorn::core::net {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* s) const { curl_free(s); }
};

}  // namespace

Result<UrlSplit> split_url(std::string_view text) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return fail("invalid_url", "out of memory");
    const std::string owned(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail("invalid_url", curl_url_strerror(rc));

    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* raw = nullptr;
        CURLUcode r = curl_url_get(u.get(), part, &raw, 0);
        std::unique_ptr<char, CurlTextDeleter> held(raw);
        if (r != CURLUE_OK || raw == nullptr) return std::nullopt;
        return std::string(raw);
    };
    UrlSplit out;
    auto scheme = get(CURLUPART_SCHEME);
    if (!scheme) return fail("invalid_url", "no scheme");
    out.scheme = ascii_lower(std::move(*scheme));
    out.host = ascii_lower(get(CURLUPART_HOST).value_or(""));
    out.user = get(CURLUPART_USER).value_or("");
    out.password = get(CURLUPART_PASSWORD).value_or("");
    out.port = get(CURLUPART_PORT);
    if (out.port && out.port->empty()) out.port.reset();
    out.path = get(CURLUPART_PATH).value_or("");
    if (out.path.empty()) out.path = "/";
    out.query = get(CURLUPART_QUERY);
    out.fragment = get(CURLUPART_FRAGMENT);
    return out;
}

}  // namespace velorn::core::net
