#pragma once
// This computer's outgoing control requests: per device the time its connect task was started and
// whether the pointer is to enter the device as soon as its session is up. A request counts for 45 s;
// an older one is stale and the next switch replaces it. Owned by the controller's task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/src/kvm/ctl/user_stops.hpp"

namespace velorn::core::kvm::ctl {

inline constexpr std::chrono::seconds k_request_fresh{45};

struct OutgoingRequest {
    CtlTime started_at{};
    bool enter_when_ready = false;
    std::uint64_t id = 0;  // names the connect task's report
};

class OutgoingRequests {
  public:
    // The device's request while it is younger than 45 s (or dated ahead of `now`); none otherwise.
    OutgoingRequest* fresh(std::int64_t device, CtlTime now);
    const OutgoingRequest* fresh(std::int64_t device, CtlTime now) const;
    // Records a new request, replacing a stale one; its id.
    std::uint64_t begin(std::int64_t device, CtlTime now, bool enter_when_ready);
    // The connect task of request `id` reported back: that request leaves the table. A report of a
    // request that was replaced or withdrawn is none.
    std::optional<OutgoingRequest> finish(std::int64_t device, std::uint64_t id);
    // A lost request race: the request is withdrawn.
    void withdraw(std::int64_t device) { m_requests.erase(device); }
    bool empty() const { return m_requests.empty(); }
    // Every device with a request in the table, fresh or stale.
    std::set<std::int64_t> devices() const;

  private:
    std::unordered_map<std::int64_t, OutgoingRequest> m_requests;
    std::uint64_t m_last_id = 0;
};

}  // namespace velorn::core::kvm::ctl
