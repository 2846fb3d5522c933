#pragma once
// The KVM controller's memory of why a device cannot produce input: a reason learnt from the device
// stays in force until its time runs out or the device's capability record changes, and the user is
// notified only when the reason changes. Owned by the controller's state; no lock of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace velorn::core::kvm::no_input {

using MemoClock = std::chrono::steady_clock;

struct NoInputRecord {
    std::string reason;
    std::string source;  // the device's capability record (JSON text) when the reason was learnt
    MemoClock::time_point valid_until;
};

struct NoInputMemo {
    std::unordered_map<std::int64_t, NoInputRecord> recorded;
    std::unordered_map<std::int64_t, std::string> notified;  // the reason last notified of
};

// Keeps `reason`, learnt while the device's capability record read `source`, until `valid_until`.
void kvm_no_input_record(NoInputMemo& memo, std::int64_t device, std::string reason, std::string source,
                         MemoClock::time_point valid_until);

// A fresh reason is returned as is; otherwise the recorded one while it is valid and its source equals
// `source` byte for byte.
std::optional<std::string> kvm_no_input_reason(const NoInputMemo& memo, std::int64_t device,
                                               const std::optional<std::string>& fresh, const std::string& source,
                                               MemoClock::time_point now);

// With a reason: true (and kept) when it differs from the one last notified. Without: forgets the
// device's notified reason and answers false.
bool kvm_no_input_notice_changed(NoInputMemo& memo, std::int64_t device, const std::optional<std::string>& reason);

}  // namespace velorn::core::kvm::no_input
