#pragma once
// The proxy every web context of the application connects through: what a page may reach over the
// network is decided here, not by what the engine opens for it (a preconnect or a DNS prefetch is
// governed by no content policy). Two listeners on 127.0.0.1, on ports the system picks:
// - closed: answers every request 403 and connects nowhere. The road of the views whose pages reach
//   the network only through the application's schemes, or only the one host their road names
//   direct (program views, share viewers).
// - public: tunnels a CONNECT to a host whose every address is public (no loopback, private,
//   link-local, shared or reserved one, as for an extension's fetch) and answers anything else 403.
//   The road of the application's own web context, whose main page may show https pictures of any
//   host while the service's hosts are reached direct.
// Only this user's processes are served (the engine's network process is a child of this one).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/runtime.hpp"

namespace velorn::app::webproxy {

// The proxy addresses the roads name, "http://127.0.0.1:PORT".
struct WebRoads {
    std::string closed;
    std::string open;
};

// The addresses (text form) a CONNECT's host may be reached at, or why not.
using ProxyResolve = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

struct WebProxyOptions {
    core::ctx::RuntimeHandle runtime;  // its workers serve the connections, its blocking pool resolves
    ProxyResolve resolve;              // empty: public addresses only (the extension fetch's rule)
};

class WebProxy {
  public:
    // Binds both listeners and starts accepting; fails with the system's text when a listener cannot
    // be made.
    static Result<std::unique_ptr<WebProxy>> start(WebProxyOptions options);
    ~WebProxy();
    WebProxy(const WebProxy&) = delete;
    WebProxy& operator=(const WebProxy&) = delete;

    const WebRoads& roads() const { return m_roads; }
    // Closes both listeners and every connection; later calls do nothing. Any thread.
    void stop();

    struct Shared;

  private:
    WebProxy(std::shared_ptr<Shared> shared, WebRoads roads);
    std::shared_ptr<Shared> m;
    WebRoads m_roads;
};

}  // namespace velorn::app::webproxy
