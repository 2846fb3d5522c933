#pragma once
// A URL split into its parts by libcurl's URL parser, as written (no default port filled in), for
// callers that judge each part themselves.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

struct UrlSplit {
    std::string scheme;  // lower-case
    std::string user;
    std::string password;
    std::string host;                 // lower-case, as the parser gives it (an IPv6 literal in brackets)
    std::optional<std::string> port;  // the explicit port text, when the URL names one
    std::string path;                 // "/" when empty
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Fails with "invalid_url" (detail: the parser's reason) for text that is not an absolute URL.
// Any scheme is read the way http is.
Result<UrlSplit> split_url(std::string_view text);

}  // namespace velorn::core::net
