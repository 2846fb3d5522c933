#include "app/src/kvm/device_watches.hpp"

#include <atomic>

namespace velorn::app::kvm {

class DeviceWatches::Lease final : public core::kvm::session::EmergencyWatch {
public:
    Lease(std::shared_ptr<DeviceWatches> owner, std::int64_t device) : m_owner(std::move(owner)), m_device(device) {}
    ~Lease() override { stop(); }
    void stop() override {
        if (!m_stopped.exchange(true)) m_owner->release(m_device);
    }

private:
    std::shared_ptr<DeviceWatches> m_owner;
    std::int64_t m_device;
    std::atomic<bool> m_stopped{false};
};

std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string> DeviceWatches::lease(std::int64_t device,
                                                                                            const Start& start) {
    // Held across the start so that two channels of one device do not both try to take the capture. A
    // capture being given back later is waited for first.
    std::unique_lock lock(m_mutex);
    m_stopped.wait(lock, [this] { return m_later_stops == 0; });
    if (auto it = m_running.find(device); it != m_running.end()) {
        ++it->second.leases;
        return std::make_shared<Lease>(shared_from_this(), device);
    }
    auto started = start ? start()
                         : std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string>(
                               std::unexpected(std::string("no_capture")));
    if (!started) {
        if (!m_running.empty()) return std::unexpected(std::string("busy"));
        return std::unexpected(started.error());
    }
    if (!*started) return std::shared_ptr<core::kvm::session::EmergencyWatch>();
    m_running.insert_or_assign(device, Running{std::move(*started), 1});
    return std::make_shared<Lease>(shared_from_this(), device);
}

DeviceWatches::LaterStop::LaterStop(std::shared_ptr<DeviceWatches> owner,
                                    std::shared_ptr<core::kvm::session::EmergencyWatch> watch)
    : m_owner(std::move(owner)), m_watch(std::move(watch)) {
    std::lock_guard lock(m_owner->m_mutex);
    ++m_owner->m_later_stops;
}

DeviceWatches::LaterStop::~LaterStop() { run(); }

void DeviceWatches::LaterStop::run() {
    std::call_once(m_once, [this] {
        if (m_watch) m_watch->stop();
        m_watch.reset();
        {
            std::lock_guard lock(m_owner->m_mutex);
            --m_owner->m_later_stops;
        }
        m_owner->m_stopped.notify_all();
    });
}

std::shared_ptr<DeviceWatches::LaterStop> DeviceWatches::stop_later(std::shared_ptr<core::kvm::session::EmergencyWatch> watch) {
    return std::make_shared<LaterStop>(shared_from_this(), std::move(watch));
}

bool DeviceWatches::running(std::int64_t device) const {
    std::lock_guard lock(m_mutex);
    return m_running.contains(device);
}

void DeviceWatches::release(std::int64_t device) {
    // The capture is given back under the lock a start takes, so the next device's start comes after it.
    std::lock_guard lock(m_mutex);
    auto it = m_running.find(device);
    if (it == m_running.end()) return;
    if (--it->second.leases > 0) return;
    const std::shared_ptr<core::kvm::session::EmergencyWatch> last = std::move(it->second.watch);
    m_running.erase(it);
    last->stop();
}

}  // namespace velorn::app::kvm
