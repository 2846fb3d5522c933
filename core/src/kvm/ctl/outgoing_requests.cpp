#include "core/src/kvm/ctl/outgoing_requests.hpp"

#include <utility>

namespace velorn::core::kvm::ctl {

const OutgoingRequest* OutgoingRequests::fresh(std::int64_t device, CtlTime now) const {
    const auto it = m_requests.find(device);
    if (it == m_requests.end()) return nullptr;
    const CtlTime at = it->second.started_at;
    if (at > now || now - at < k_request_fresh) return &it->second;
    return nullptr;
}

OutgoingRequest* OutgoingRequests::fresh(std::int64_t device, CtlTime now) {
    return const_cast<OutgoingRequest*>(std::as_const(*this).fresh(device, now));
}

std::uint64_t OutgoingRequests::begin(std::int64_t device, CtlTime now, bool enter_when_ready) {
    m_requests.insert_or_assign(device, OutgoingRequest{now, enter_when_ready, ++m_last_id});
    return m_last_id;
}

std::optional<OutgoingRequest> OutgoingRequests::finish(std::int64_t device, std::uint64_t id) {
    const auto it = m_requests.find(device);
    if (it == m_requests.end() || it->second.id != id) return std::nullopt;
    OutgoingRequest done = it->second;
    m_requests.erase(it);
    return done;
}

std::set<std::int64_t> OutgoingRequests::devices() const {
    std::set<std::int64_t> out;
    for (const auto& [device, request] : m_requests) out.insert(device);
    return out;
}

}  // namespace velorn::core::kvm::ctl
