#pragma once
// The emergency watches of the devices whose input channels this computer accepted: the key capture is
// process-wide, so a device's channels share one running watch, each through its own lease, and the
// watch stops with the device's last lease.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/kvm/control_request.hpp"

namespace velorn::app::kvm {

class DeviceWatches final : public std::enable_shared_from_this<DeviceWatches> {
public:
    using Start = std::function<std::expected<std::shared_ptr<core::kvm::EmergencyWatch>, std::string>()>;

    // A lease on the device's running watch, else on one `start` starts; a null one when `start` gives
    // none (input capture runs already). "busy" when the start fails while another device's watch
    // holds the capture; else the start's error.
    std::expected<std::shared_ptr<core::kvm::EmergencyWatch>, std::string> lease(std::int64_t device,
                                                                                 const Start& start);

    bool running(std::int64_t device) const;

private:
    class Lease;
    struct Running {
        std::shared_ptr<core::kvm::EmergencyWatch> watch;
        int leases = 0;
    };
    void release(std::int64_t device);

    mutable std::mutex m_mutex;
    std::map<std::int64_t, Running> m_running;
};

}  // namespace velorn::app::kvm
