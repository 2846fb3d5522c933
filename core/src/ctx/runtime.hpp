#pragma once
// The async runtime: an io_context run by named worker threads, plus a blocking pool. A handle is a
// cheap shared reference; the Runtime object owns the threads and stops them when destroyed.
//
// The core keeps one process-wide runtime slot: the application installs its own runtime there at
// start-up (set_core_runtime); core work that needs a runtime before that builds the fallback runtime
// (2 workers "velorn-core-rt", kept alive by the thread "velorn-core-rt-keeper"). A runtime of one
// worker runs its io_context with Asio's one-thread hint.

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velorn::core::ctx {

class BlockingPool;
struct RuntimeShared;

class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<RuntimeShared> shared) : m_shared(std::move(shared)) {}

    bool valid() const { return m_shared != nullptr; }
    boost::asio::io_context& io() const;
    BlockingPool& blocking() const;
    const std::string& name() const;
    // Identity: two handles of one runtime compare equal.
    bool operator==(const RuntimeHandle& o) const { return m_shared == o.m_shared; }

    // Makes this runtime the calling thread's current one until the guard is dropped.
    class EnterGuard {
    public:
        explicit EnterGuard(const RuntimeHandle& h);
        EnterGuard(const EnterGuard&) = delete;
        EnterGuard& operator=(const EnterGuard&) = delete;
        ~EnterGuard();

    private:
        std::shared_ptr<RuntimeShared> m_previous;
    };
    EnterGuard enter() const { return EnterGuard(*this); }

    // The runtime the calling thread belongs to (a worker or blocking thread of it, or entered); empty
    // on other threads.
    static RuntimeHandle current();

private:
    friend class EnterGuard;
    std::shared_ptr<RuntimeShared> m_shared;
};

class Runtime {
public:
    struct Options {
        std::string thread_name;  // every worker and blocking thread carries this name
        std::size_t workers = 2;
        std::size_t max_blocking_threads = 64;
    };

    // Starts the worker threads; fails when a thread cannot be created.
    static std::unique_ptr<Runtime> start(Options options, std::string* error);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the workers and the blocking pool and joins them. Tasks still pending are dropped.
    ~Runtime();

    RuntimeHandle handle() const { return RuntimeHandle(m_shared); }

private:
    struct Workers;
    explicit Runtime(std::shared_ptr<RuntimeShared> shared);

    std::shared_ptr<RuntimeShared> m_shared;
    std::unique_ptr<Workers> m_workers;
};

// Installs the application's runtime in the core slot. A later call, or a call after the fallback was
// built, changes nothing.
void set_core_runtime(RuntimeHandle handle);

// The handle in the core slot, building the fallback runtime on first use when the slot is empty.
RuntimeHandle core_runtime_handle();

// Installs the runtime of the links' network I/O (the application's one-worker "velorn-link"): a
// LAN-direct session's Noise TCP socket, its reader, lines and dispatch, and the relay client's socket
// run there, so a read, its handling and the next write stay on one thread (the port tunnel's local
// sockets and pumps too, unless a tunnel runtime is installed: ctx/tunnel_runtime.hpp). A later call
// changes nothing.
void set_link_runtime(RuntimeHandle handle);

// The handle in the link slot; the core slot's runtime when none was installed.
RuntimeHandle link_runtime_handle();

// The runtime core_spawn uses from the calling thread: its current runtime, else the core slot's.
RuntimeHandle spawn_runtime();

}  // namespace velorn::core::ctx
