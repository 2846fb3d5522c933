#pragma once
// Volumes from the UDisks2 service over D-Bus (GDBus, synchronous calls on a private connection):
// every block device with a mounted file system, with its drive's removable flags and bus. Eject
// unmounts, then ejects the drive or powers it off.

#include <chrono>
#include <mutex>

#include "platform/include/volumes.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace velorn::platform {

struct Udisks2Options {
    std::string bus_address;  // empty: the system bus
    int unmount_attempts = 10;  // a busy volume is retried this often
    std::chrono::milliseconds busy_pause{300};
    std::chrono::milliseconds call_timeout{25000};
};

class Udisks2Volumes final : public Volumes {
public:
    explicit Udisks2Volumes(Udisks2Options options = {});
    ~Udisks2Volumes() override;
    Udisks2Volumes(const Udisks2Volumes&) = delete;
    Udisks2Volumes& operator=(const Udisks2Volumes&) = delete;

    Result<std::vector<VolumeFacts>> scan() override;
    std::optional<std::string> eject(const std::string& handle) override;

private:
    // The open connection with a reference for the caller, opened again after it closed; null with
    // `why` set when none can be had.
    GDBusConnection* connection(std::string& why);

    Udisks2Options m_options;
    std::mutex m_mutex;                  // guards m_bus
    GDBusConnection* m_bus = nullptr;
};

}  // namespace velorn::platform
