#pragma once
// One HTTPS request from a test through libcurl, with the trusted CA and host resolution the test
// chooses: for talking to local servers such as the stand-in service.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::test {

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::string ca_file;               // the CAs to trust; empty for the system's store
    std::vector<std::string> resolve;  // "host:port:address" entries, as curl's --resolve
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct HttpsReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, or empty when it is absent.
    std::string header(std::string_view name) const;
};

// Error codes: "tls" (handshake or certificate refused), "dropped" (connection closed without a
// whole answer), "timeout", "connect" (nothing listening), "curl" (anything else).
Result<HttpsReply> https_request(const HttpsRequest& request);

}  // namespace velorn::test
