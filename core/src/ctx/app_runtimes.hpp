#pragma once
// The application's runtimes, as the application starts them and the benchmarks set them up: the
// application's own ("velorn-rt", one worker a core, at least two, installed as the core's), the KVM
// sessions' ("velorn-kvm", one worker), the links' network I/O ("velorn-link", one worker, installed
// as the link runtime), the port tunnel's local sockets and pumps ("velorn-tunnel", one worker,
// installed as the tunnel runtime) and the Redis sessions' sockets and commands ("velorn-redis", one
// worker).

#include <memory>
#include <string>

#include "core/src/ctx/runtime.hpp"

namespace velorn::core::ctx {

struct AppRuntimes {
    // Declared in start order: dropped in reverse, the others before the application's.
    std::unique_ptr<Runtime> app;
    std::unique_ptr<Runtime> kvm;
    std::unique_ptr<Runtime> link;
    std::unique_ptr<Runtime> tunnel;
    std::unique_ptr<Runtime> redis;
};

// Starts the five and installs the core, link and tunnel slots; none, with `error` set, when a thread cannot
// be created.
std::unique_ptr<AppRuntimes> start_app_runtimes(std::string* error);

}  // namespace velorn::core::ctx
