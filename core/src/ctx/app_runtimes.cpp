#include "core/src/ctx/app_runtimes.hpp"

#include <algorithm>
#include <thread>

#include "core/src/ctx/tunnel_runtime.hpp"

namespace velorn::core::ctx {

std::unique_ptr<AppRuntimes> start_app_runtimes(std::string* error) {
    auto r = std::make_unique<AppRuntimes>();
    r->app = Runtime::start({.thread_name = "velorn-rt", .workers = std::max(2u, std::thread::hardware_concurrency())}, error);
    if (!r->app) return nullptr;
    // The core's work runs on these workers from the start: a core spawn before this would build the
    // core's small fallback runtime, which then keeps the core's work (the KVM sessions among it).
    set_core_runtime(r->app->handle());
    // The KVM sessions' loops, their ticks and their relay sockets on one worker of their own: a frame
    // read, its handling and the hand-off to the injection thread happen on one thread, and input
    // never waits behind the application's other work.
    r->kvm = Runtime::start({.thread_name = "velorn-kvm", .workers = 1}, error);
    if (!r->kvm) return nullptr;
    // The links' network I/O on one worker of its own (see set_link_runtime): no hand-off between
    // workers from a socket read to the next write.
    r->link = Runtime::start({.thread_name = "velorn-link", .workers = 1}, error);
    if (!r->link) return nullptr;
    set_link_runtime(r->link->handle());
    // The port tunnel's local sockets and pumps on one worker of their own: a tunnelled connection's
    // local copies run beside the link's sealing and network I/O, not in turns with them.
    r->tunnel = Runtime::start({.thread_name = "velorn-tunnel", .workers = 1}, error);
    if (!r->tunnel) return nullptr;
    set_tunnel_runtime(r->tunnel->handle());
    // The Redis sessions' sockets and the commands on them on one worker of their own: a command's
    // request, the wait for its reply and the answer happen on one thread, with no other to wake.
    r->redis = Runtime::start({.thread_name = "velorn-redis", .workers = 1}, error);
    if (!r->redis) return nullptr;
    return r;
}

}  // namespace velorn::core::ctx
