#pragma once
// The HTTP client shared by every core module that calls the service, and the TLS and name settings
// it is built with. The application sets the options once at start-up (a development run against the
// stand-in service adds its CA and resolve entry); the first use builds the client with what is set.

#include <memory>

#include "core/src/net/http.hpp"

namespace velorn::core::net {

// Only the first call counts, and only before the client was built.
void set_service_http_options(HttpClientOptions options);
HttpClientOptions service_http_options();

// The shared client, built on first use; fails as make_http_client does (and again on the next call).
// Its 401 answers to requests with a bearer token are told to the session-refused observer
// (session_refused.hpp).
Result<std::shared_ptr<HttpClient>> service_http_client();

}  // namespace velorn::core::net
