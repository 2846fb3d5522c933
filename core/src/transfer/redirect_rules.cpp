#include "core/src/transfer/redirect_rules.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/src/transfer/service_host.hpp"

namespace velorn::core::transfer {

RedirectStep transfer_redirect_policy(std::size_t redirects, std::string_view next_url, std::string_view domain) {
    if (redirects > 4) return RedirectStep::Stop;
    return is_service_host(next_url, domain) ? RedirectStep::Follow : RedirectStep::Stop;
}

RedirectStep program_client_redirect_rule(std::size_t requested, std::string_view next_url,
                                          std::string_view domain) {
    if (requested >= 5) return RedirectStep::Fail;
    return is_service_host(next_url, domain) ? RedirectStep::Follow : RedirectStep::Stop;
}

std::string resolve_location(std::string_view base, std::string_view location) {
    struct Del {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, Del> u(curl_url());
    if (!u || base.find('\0') != std::string_view::npos || location.find('\0') != std::string_view::npos) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return {};
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
    std::string text(out);
    curl_free(out);
    return text;
}

}  // namespace velorn::core::transfer
