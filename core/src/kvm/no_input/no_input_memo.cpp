#include "core/src/kvm/no_input/no_input_memo.hpp"

namespace velorn::core::kvm::no_input {

void kvm_no_input_record(NoInputMemo& memo, std::int64_t device, std::string reason, std::string source,
                         MemoClock::time_point valid_until) {
    memo.recorded[device] = NoInputRecord{std::move(reason), std::move(source), valid_until};
}

std::optional<std::string> kvm_no_input_reason(const NoInputMemo& memo, std::int64_t device,
                                               const std::optional<std::string>& fresh, const std::string& source,
                                               MemoClock::time_point now) {
    if (fresh) return fresh;
    const auto it = memo.recorded.find(device);
    if (it == memo.recorded.end() || now >= it->second.valid_until || it->second.source != source) return std::nullopt;
    return it->second.reason;
}

bool kvm_no_input_notice_changed(NoInputMemo& memo, std::int64_t device, const std::optional<std::string>& reason) {
    if (!reason) {
        memo.notified.erase(device);
        return false;
    }
    const auto it = memo.notified.find(device);
    if (it != memo.notified.end() && it->second == *reason) return false;
    memo.notified[device] = *reason;
    return true;
}

}  // namespace velorn::core::kvm::no_input
