#include "core/src/net/service_http.hpp"

#include <mutex>

#include "core/src/net/session_refused.hpp"

namespace velorn::core::net {
namespace {

struct Slot {
    std::mutex mutex;
    bool options_set = false;
    HttpClientOptions options;
    std::shared_ptr<HttpClient> client;
};

Slot& slot() {
    static Slot* s = new Slot();  // lives for the whole process, like the core runtime it uses
    return *s;
}

}  // namespace

void set_service_http_options(HttpClientOptions options) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.options_set || s.client) return;
    s.options = std::move(options);
    s.options_set = true;
}

HttpClientOptions service_http_options() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.options;
}

Result<std::shared_ptr<HttpClient>> service_http_client() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.client) {
        auto made = make_http_client(s.options);
        if (!made) return fail(std::move(made).error());
        // A refusal of the user's session met by any feature reaches the one observer.
        s.client = refusal_watching_client(std::move(*made));
    }
    return s.client;
}

}  // namespace velorn::core::net
