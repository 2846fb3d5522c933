#include "core/src/kvm/ctl/focus/record.hpp"

namespace velorn::core::kvm::ctl::focus {
namespace {
constexpr std::size_t k_focus_payload = 9;
}

link::frame::LinkRecord kvm_focus_record(const KvmFocus& focus) {
    link::frame::LinkRecord r{k_record_kvm_focus, {}};
    r.payload.reserve(k_focus_payload);
    const auto v = static_cast<std::uint64_t>(focus.device);
    for (int i = 0; i < 8; ++i) r.payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    r.payload.push_back(focus.mode);
    return r;
}

std::optional<KvmFocus> kvm_focus_read(const link::frame::LinkRecord& record) {
    if (record.kind != k_record_kvm_focus || record.payload.size() != k_focus_payload) return std::nullopt;
    const std::uint8_t mode = record.payload[8];
    if (mode > k_focus_view) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(record.payload[static_cast<std::size_t>(i)]) << (8 * i);
    return KvmFocus{static_cast<std::int64_t>(v), mode};
}

std::optional<std::int64_t> kvm_focus_media_target(std::optional<std::int64_t> self, const KvmFocus& focus) {
    if (focus.mode == k_focus_local || (self && *self == focus.device)) return std::nullopt;
    return focus.device;
}

}  // namespace velorn::core::kvm::ctl::focus
