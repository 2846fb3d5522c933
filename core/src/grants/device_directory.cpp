#include "core/src/grants/device_directory.hpp"

namespace velorn::core::grants {

DeviceDirectory& device_directory() {
    static DeviceDirectory directory;
    return directory;
}

}  // namespace velorn::core::grants
