#pragma once
// The context of the git operation running on this thread (its token and the HTTP client settings),
// and the transport's last HTTP failure. Both are thread-local: an operation's transport finds its own
// token, never another operation's.

#include <optional>
#include <string>

#include "app/src/git/git_error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::git {

struct GitOpContext {
    std::optional<std::string> token;     // none when the command's token was empty
    core::net::HttpClientOptions client;  // TLS roots and name resolution of the service client
    std::string domain;                   // the service's domain: only its git URLs receive the token
    core::net::CancelToken cancel;        // the operation's cancel flag: it also ends every request
};

// Installs the context (wiping any earlier token) and empties the failure slot.
void set_op_context(GitOpContext context);
// Wipes the token and empties the slot.
void clear_op_context();
// The thread's context, or none.
const GitOpContext* current_op_context();

void record_http_failure(HttpFailure failure);
// Takes the thread's failure out, leaving none.
std::optional<HttpFailure> take_http_failure();

// Overwrites the whole capacity of `s` with zeros, then empties it.
void wipe(std::string& s);

// Installs on construction, clears on destruction (also when the work unwinds).
class ScopedOpContext {
public:
    explicit ScopedOpContext(GitOpContext context) { set_op_context(std::move(context)); }
    ~ScopedOpContext() { clear_op_context(); }
    ScopedOpContext(const ScopedOpContext&) = delete;
    ScopedOpContext& operator=(const ScopedOpContext&) = delete;
};

}  // namespace velorn::app::git
