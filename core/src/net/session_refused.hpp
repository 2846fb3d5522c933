#pragma once
// A 401 the service gives a request that carried a bearer token: the user's session may have ended.
// Whatever feature sent the request, the one observer of the process is told (the application tells
// its page, which asks the service once and decides); the feature still gets its answer as it came.

#include <functional>
#include <memory>

#include "core/src/net/http.hpp"

namespace velorn::core::net {

// Replaces the observer (none: nobody is told). Called on the client's strand or the performing
// thread: keep it short.
void set_session_refused_observer(std::function<void()> observer);

// `inner`, with the observer told of each such answer to its requests.
std::shared_ptr<HttpClient> refusal_watching_client(std::shared_ptr<HttpClient> inner);

}  // namespace velorn::core::net
