#include "app/src/share/viewer_policy.hpp"

#include <fmt/format.h>

namespace velorn::app::share {

std::string share_viewer_policy(const std::string& origin) {
    // 'self' covers the gateway's ws: form in the engines that follow the later rule; naming it keeps
    // the site's WebSockets working in those that do not.
    std::string ws = origin;
    if (ws.starts_with("http://")) ws.replace(0, 4, "ws");
    return fmt::format(
        "default-src {0}; script-src {0} 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' blob:; "
        "style-src {0} 'unsafe-inline' data: blob:; img-src {0} data: blob:; media-src {0} data: blob:; "
        "font-src {0} data: blob:; worker-src {0} blob:; frame-src {0} data: blob:; connect-src {0} {1}; "
        "manifest-src {0}; object-src 'none'; form-action {0}",
        origin, ws);
}

}  // namespace velorn::app::share
