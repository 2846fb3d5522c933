#pragma once
// The emergency watches of the devices whose input channels this computer accepted: the key capture is
// process-wide, so a device's channels share one running watch, each through its own lease, and the
// watch stops with the device's last lease.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/kvm/session/control_request.hpp"

namespace velorn::app::kvm {

class DeviceWatches final : public std::enable_shared_from_this<DeviceWatches> {
public:
    using Start = std::function<std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string>()>;

    // A lease on the device's running watch, else on one `start` starts; a null one when `start` gives
    // none (input capture runs already). "busy" when the start fails while another device's watch
    // holds the capture; else the start's error.
    std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string> lease(std::int64_t device,
                                                                                 const Start& start);

    bool running(std::int64_t device) const;

    // A stop of `watch` (a lease) that runs later, elsewhere: every start waits for it, so a device asking
    // in the meantime is not refused "busy" for a capture about to be given back. `run` stops the watch;
    // dropping the returned stop unrun runs it too.
    class LaterStop {
    public:
        LaterStop(std::shared_ptr<DeviceWatches> owner, std::shared_ptr<core::kvm::session::EmergencyWatch> watch);
        ~LaterStop();
        LaterStop(const LaterStop&) = delete;
        LaterStop& operator=(const LaterStop&) = delete;
        void run();

    private:
        std::shared_ptr<DeviceWatches> m_owner;
        std::shared_ptr<core::kvm::session::EmergencyWatch> m_watch;
        std::once_flag m_once;
    };
    std::shared_ptr<LaterStop> stop_later(std::shared_ptr<core::kvm::session::EmergencyWatch> watch);

private:
    class Lease;
    struct Running {
        std::shared_ptr<core::kvm::session::EmergencyWatch> watch;
        int leases = 0;
    };
    void release(std::int64_t device);

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;  // a later stop ended
    std::map<std::int64_t, Running> m_running;
    int m_later_stops = 0;  // later stops not yet run
};

}  // namespace velorn::app::kvm
