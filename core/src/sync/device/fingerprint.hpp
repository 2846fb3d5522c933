#pragma once
// This computer's fingerprint for the sync service: SHA-256 (64 lower-case hex digits) of the machine
// identifier followed by the user name, so one installation and account always give the same value.

#include <string>
#include <string_view>

namespace velorn::core::sync::device {

// `machine` immediately followed by `user`, hashed.
std::string fingerprint_of(std::string_view machine, std::string_view user);

// The machine identifier from /etc/machine-id (else /var/lib/dbus/machine-id; none: "unknown-machine")
// and the user from USER, else USERNAME (a value that is not valid UTF-8 is skipped), else "".
std::string device_fingerprint();

}  // namespace velorn::core::sync::device
