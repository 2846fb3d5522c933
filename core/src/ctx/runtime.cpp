#include "core/src/ctx/runtime.hpp"

#include <atomic>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/runtime_shared.hpp"
#include "core/src/ctx/tunnel_runtime.hpp"

namespace velorn::core::ctx {
namespace {

constexpr log::Target k_log{"core::ctx::runtime"};
constexpr const char* k_core_rt_name = "velorn-core-rt";
constexpr const char* k_keeper_name = "velorn-core-rt-keeper";

thread_local std::shared_ptr<RuntimeShared> t_current;

// The core slot: written once under g_slot_mutex, then read without a lock.
std::mutex g_slot_mutex;
std::atomic<const RuntimeHandle*> g_slot{nullptr};

// The link slot: written once under g_slot_mutex, then read without a lock.
std::atomic<const RuntimeHandle*> g_link_slot{nullptr};

// The tunnel slot: written once under g_slot_mutex, then read without a lock.
std::atomic<const RuntimeHandle*> g_tunnel_slot{nullptr};

}  // namespace

boost::asio::io_context& RuntimeHandle::io() const { return m_shared->io; }
BlockingPool& RuntimeHandle::blocking() const { return *m_shared->blocking; }
const std::string& RuntimeHandle::name() const { return m_shared->name; }

RuntimeHandle::EnterGuard::EnterGuard(const RuntimeHandle& h) : m_previous(std::exchange(t_current, h.m_shared)) {}
RuntimeHandle::EnterGuard::~EnterGuard() { t_current = std::move(m_previous); }

RuntimeHandle RuntimeHandle::current() { return RuntimeHandle(t_current); }

struct Runtime::Workers {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<NamedThread> threads;
};

Runtime::Runtime(std::shared_ptr<RuntimeShared> shared) : m_shared(std::move(shared)) {}

std::unique_ptr<Runtime> Runtime::start(Options options, std::string* error) {
    auto shared = std::make_shared<RuntimeShared>(options.workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
    shared->name = options.thread_name;
    std::weak_ptr<RuntimeShared> weak = shared;
    shared->blocking = std::make_unique<BlockingPool>(BlockingPool::Options{
        .thread_name = options.thread_name,
        .max_threads = options.max_blocking_threads,
        .on_thread_start = [weak] { t_current = weak.lock(); },
    });
    std::unique_ptr<Runtime> rt(new Runtime(shared));
    rt->m_workers = std::make_unique<Workers>(Workers{boost::asio::make_work_guard(shared->io), {}});
    for (std::size_t i = 0; i < options.workers; ++i) {
        auto t = NamedThread::spawn(options.thread_name, [shared] {
            t_current = shared;
            shared->io.run();
            t_current.reset();
        });
        if (!t) {
            if (error) *error = t.error().text();
            return nullptr;  // the destructor stops the workers already started
        }
        rt->m_workers->threads.push_back(std::move(*t));
    }
    return rt;
}

Runtime::~Runtime() {
    if (m_workers) {
        m_workers->guard.reset();
        m_shared->io.stop();
        for (auto& t : m_workers->threads) t.join();
    }
    // Blocking jobs may still hold handles; the pool finishes its queue before the runtime is gone.
    m_shared->blocking.reset();
}

// Puts `handle` in `slot` unless one is there already; `holds` says what stays on the first one.
static void install_runtime_once(std::atomic<const RuntimeHandle*>& slot, RuntimeHandle handle, std::string_view what,
                  std::string_view holds) {
    std::lock_guard lock(g_slot_mutex);
    if (const RuntimeHandle* h = slot.load()) {
        if (!(*h == handle)) k_log.warn("{} runtime: {} gelmeden önce {} kurulmuştu; {} onda kalıyor", what, handle.name(), h->name(), holds);
        return;
    }
    slot.store(new RuntimeHandle(std::move(handle)), std::memory_order_release);  // never freed
}

void set_core_runtime(RuntimeHandle handle) { install_runtime_once(g_slot, std::move(handle), "core", "çekirdek"); }

RuntimeHandle core_runtime_handle() {
    if (const RuntimeHandle* h = g_slot.load(std::memory_order_acquire)) return *h;
    std::lock_guard lock(g_slot_mutex);
    if (const RuntimeHandle* h = g_slot.load()) return *h;

    std::string error;
    std::unique_ptr<Runtime> rt = Runtime::start({.thread_name = k_core_rt_name, .workers = 2}, &error);
    if (!rt) fatal("failed to build the async runtime: " + error);
    RuntimeHandle handle = rt->handle();

    // The keeper owns the runtime for the rest of the process and is never joined.
    auto keeper = NamedThread::spawn(k_keeper_name, [owned = std::shared_ptr<Runtime>(std::move(rt))]() mutable {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock l(m);
        never.wait(l, [] { return false; });
    });
    if (!keeper) fatal("rt thread: " + keeper.error().text());
    keeper->detach();
    k_log.debug("core runtime: yedek çalışma ortamı kuruldu");

    g_slot.store(new RuntimeHandle(handle), std::memory_order_release);  // never freed
    return handle;
}

void set_link_runtime(RuntimeHandle handle) { install_runtime_once(g_link_slot, std::move(handle), "link", "bağlantılar"); }

RuntimeHandle link_runtime_handle() {
    if (const RuntimeHandle* h = g_link_slot.load(std::memory_order_acquire)) return *h;
    return core_runtime_handle();
}

void set_tunnel_runtime(RuntimeHandle handle) {
    install_runtime_once(g_tunnel_slot, std::move(handle), "tunnel", "tüneller");
}

RuntimeHandle tunnel_runtime_handle() {
    if (const RuntimeHandle* h = g_tunnel_slot.load(std::memory_order_acquire)) return *h;
    return link_runtime_handle();
}

RuntimeHandle spawn_runtime() {
    RuntimeHandle current = RuntimeHandle::current();
    return current.valid() ? current : core_runtime_handle();
}

}  // namespace velorn::core::ctx
