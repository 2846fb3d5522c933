#pragma once
// net.fetch: one request of an extension and the redirects it is sent on (at most 5), each hop to an
// allowed host, pinned to the addresses the guarded resolver let through, on a curl handle of its
// own (no proxy from the environment, https only, no automatic redirects). Blocking.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_fetch_body_max = 10 * 1024 * 1024;

struct FetchRequest {
    std::string url;
    std::string method = "GET";
    std::map<std::string, std::string> headers;  // lower-case names
    std::optional<std::string> body;
};

// The request from the method's arguments; `net_error` or `bad_request` for a fault.
BridgeResult<FetchRequest> fetch_request_from(const nlohmann::ordered_json& args);

// {status, url, headers, body | bodyBase64}, or `net_error` with the reason.
BridgeResult<nlohmann::ordered_json> proxy_fetch(FetchRequest request, const std::vector<std::string>& hosts);

}  // namespace velorn::app::ext
