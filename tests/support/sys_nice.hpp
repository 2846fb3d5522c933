#pragma once
// A test thread without the privilege to lower nice values, as an ordinary desktop user's threads are.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velorn::test {

// Drops CAP_SYS_NICE from the calling thread alone (capabilities are per thread on Linux).
inline bool drop_sys_nice_here() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace velorn::test
