#pragma once
// The mounted volumes of this computer as the disk service describes them, and their eject.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct VolumeFacts {
    std::string handle;      // what eject() takes: the service's name for the volume
    std::string device;      // "/dev/sdb1"
    std::string uuid;        // the file system's serial or UUID as the volume reports it; may be empty
    std::string label;       // the file system's label; may be empty
    std::string fs;          // "vfat", "exfat", "ext4", ...
    std::filesystem::path mount;  // the first mount point; volumes without one are not listed
    bool read_only = false;
    bool removable = false;  // the drive or its media can be removed
    std::string bus;         // "usb", "sdio", "ata", ...; empty when unknown
    bool system = false;     // part of this computer's own system (or mounted at "/")
    std::uint64_t size = 0;  // the volume's size in bytes; 0 when unknown
    std::string drive_serial;  // the hardware serial number of the volume's drive; may be empty

    bool operator==(const VolumeFacts&) const = default;
};

class Volumes {
public:
    virtual ~Volumes() = default;
    // Every mounted volume, read afresh. Blocking. Fails with "io" when the service cannot be asked.
    virtual Result<std::vector<VolumeFacts>> scan() = 0;
    // Unmounts the volume, then ejects or powers off its drive. Blocking. None on success, else
    // "eject_busy" (another program keeps it in use) or "eject_failed".
    virtual std::optional<std::string> eject(const std::string& handle) = 0;
};

}  // namespace velorn::platform
