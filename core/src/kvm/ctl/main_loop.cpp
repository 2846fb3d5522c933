#include "core/src/kvm/ctl/main_loop.hpp"

#include <random>

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::ctl {
namespace {
inline constexpr log::Target k_log{"core::kvm"};
}

KvmLoop::KvmLoop(std::unique_ptr<KvmController> controller, std::function<void()> quarter)
    : m_controller(std::move(controller)), m_quarter(std::move(quarter)) {
    auto thread = NamedThread::spawn("kvm-ctl", [this] { run(); });
    if (!thread) {
        // Every post is refused, as after the end.
        k_log.error("kvm: denetleyici iş parçacığı başlatılamadı: {}", thread.error().text());
        m_ended = true;
        return;
    }
    m_thread = std::move(*thread);
}

KvmLoop::~KvmLoop() { stop(); }

bool KvmLoop::post(KvmEvent event) {
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return false;
        m_queue.push_back(std::move(event));
    }
    m_cv.notify_one();
    return true;
}

void KvmLoop::stop() {
    post(ev::Shutdown{});
    if (m_thread.joinable() && !m_thread.is_current()) m_thread.join();
}

void KvmLoop::run() {
    using clock = std::chrono::steady_clock;
    constexpr auto k_second = std::chrono::seconds(1);
    constexpr auto k_quarter = std::chrono::milliseconds(250);
    // Both ticks are due at once; the 1 s tick catches up missed ticks, the 250 ms one does not.
    auto next_second = clock::now();
    auto next_quarter = clock::now();
    std::minstd_rand pick(std::random_device{}());
    for (;;) {
        std::optional<KvmEvent> event;
        bool second_due = false, quarter_due = false;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait_until(lock, std::min(next_second, next_quarter), [&] { return !m_queue.empty(); });
            const auto t = clock::now();
            second_due = t >= next_second;
            quarter_due = t >= next_quarter;
            const bool event_ready = !m_queue.empty();
            // Each round polls the ready branches starting from a random one.
            const unsigned first = static_cast<unsigned>(pick() % 3);
            for (unsigned i = 0; i < 3; ++i) {
                const unsigned branch = (first + i) % 3;
                if (branch == 0 && quarter_due) {
                    second_due = false;
                    break;
                }
                if (branch == 1 && event_ready) {
                    event = std::move(m_queue.front());
                    m_queue.pop_front();
                    second_due = quarter_due = false;
                    break;
                }
                if (branch == 2 && second_due) {
                    quarter_due = false;
                    break;
                }
            }
        }
        if (event) {
            if (!m_controller->handle(std::move(*event))) break;
        } else if (second_due) {
            next_second += k_second;
            m_controller->tick_second();
        } else if (quarter_due) {
            next_quarter = clock::now() + k_quarter;
            if (m_quarter) m_quarter();
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_queue.clear();  // replies of dropped queries are dropped with them
    }
    k_log.info("kvm: denetleyici durdu");
    m_controller.reset();
}

}  // namespace velorn::core::kvm::ctl
