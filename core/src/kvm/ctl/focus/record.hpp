#pragma once
// Where this computer's keyboard and mouse act, as every open link session hears it: link record 0x87
// with the device id (i64 little-endian) and the mode byte (0 local, 1 pointer, 2 view), 9 bytes.

#include <cstdint>
#include <optional>

#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::kvm::ctl::focus {

inline constexpr std::uint8_t k_record_kvm_focus = 0x87;
inline constexpr std::uint8_t k_focus_local = 0;
inline constexpr std::uint8_t k_focus_pointer = 1;
inline constexpr std::uint8_t k_focus_view = 2;

struct KvmFocus {
    std::int64_t device = 0;
    std::uint8_t mode = k_focus_local;

    bool operator==(const KvmFocus&) const = default;
};

link::frame::LinkRecord kvm_focus_record(const KvmFocus& focus);

// The focus a peer announced, or none when the record is of another kind, is not exactly 9 bytes
// long or carries a mode above 2.
std::optional<KvmFocus> kvm_focus_read(const link::frame::LinkRecord& record);

// The device link audio and the microphone follow for an announcement: the device while the mode is
// not local and the device is not this computer (`self`, none while unregistered), else none.
std::optional<std::int64_t> kvm_focus_media_target(std::optional<std::int64_t> self, const KvmFocus& focus);

}  // namespace velorn::core::kvm::ctl::focus
