#pragma once
// The application's runtimes, as the application starts them and the benchmarks set them up: the
// application's own ("velorn-rt", one worker a core, at least two, installed as the core's), the KVM
// sessions' ("velorn-kvm", one worker) and the links' network I/O ("velorn-link", one worker, installed
// as the link runtime).

#include <memory>
#include <string>

#include "core/src/ctx/runtime.hpp"

namespace velorn::core::ctx {

struct AppRuntimes {
    // Declared in start order: dropped in reverse, the link's and the KVM's before the application's.
    std::unique_ptr<Runtime> app;
    std::unique_ptr<Runtime> kvm;
    std::unique_ptr<Runtime> link;
};

// Starts the three and installs the core and link slots; none, with `error` set, when a thread cannot
// be created.
std::unique_ptr<AppRuntimes> start_app_runtimes(std::string* error);

}  // namespace velorn::core::ctx
