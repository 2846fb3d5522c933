#include "core/src/kvm/session/self_record.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace velorn::core::kvm::session {
namespace {

struct SelfRecordSlot {
    ctx::AsyncMutex send_lock;
    std::mutex mutex;
    std::optional<nlohmann::ordered_json> kvm_part;
};

SelfRecordSlot& self_record_slot() {
    static SelfRecordSlot* s = new SelfRecordSlot();  // process-wide, never freed
    return *s;
}

}  // namespace

ctx::AsyncMutex& self_record_lock() { return self_record_slot().send_lock; }

std::optional<nlohmann::ordered_json> self_record_kvm_part() {
    SelfRecordSlot& s = self_record_slot();
    std::lock_guard lock(s.mutex);
    return s.kvm_part;
}

void self_record_set_kvm_part(const nlohmann::ordered_json& part) {
    SelfRecordSlot& s = self_record_slot();
    std::lock_guard lock(s.mutex);
    s.kvm_part = part;
}

void self_record_reset() {
    SelfRecordSlot& s = self_record_slot();
    std::lock_guard lock(s.mutex);
    s.kvm_part.reset();
}

}  // namespace velorn::core::kvm::session
