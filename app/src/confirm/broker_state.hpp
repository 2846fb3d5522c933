#pragma once
// The confirmation broker's managed state: the questions to the user that wait for an answer, and the
// gate that lets one native confirmation dialog be open at a time. The broker's flow is in broker.hpp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <optional>
#include <vector>

#include "core/src/ctx/pending.hpp"

namespace velorn::app::confirm {

struct ConfirmRequest {
    std::string id;
    std::string kind;  // "ssh_host_key", "agent_job", ...
    std::uint64_t timeout_secs = 0;
    std::int64_t expires_at = 0;  // Unix milliseconds
    std::shared_ptr<const nlohmann::ordered_json> data;  // members in the asker's order
};

// {"id", "kind", "timeoutSecs", "expiresAt", "data"} in this order.
nlohmann::ordered_json write_confirm_request(const ConfirmRequest& request);

// The callers of one question that others may join. It is given up only once every one of them has
// given up; a caller that cannot give up holds it until it is answered.
class Askers {
  public:
    Askers() = default;  // the first caller counts
    Askers(const Askers&) = delete;
    Askers& operator=(const Askers&) = delete;
    // One more caller; false once every earlier one has left (the question is ending).
    bool join();
    // One caller gave up; the last one to leave runs what on_all_left was given.
    void leave();
    // `end` runs once every caller has left (at once when they have).
    void on_all_left(std::function<void()> end);

  private:
    std::mutex m_mutex;  // guards everything below
    std::size_t m_callers = 1;
    bool m_all_left = false;
    std::function<void()> m_end;
};

class ConfirmBrokerState {
  public:
    void add(ConfirmRequest request);
    struct Joined {
        core::ctx::Pending<bool> answer;
        std::shared_ptr<Askers> askers;
    };
    // Stores `request` with its coming answer and its callers, unless a request of the same kind and
    // data is open that not every caller has left: then nothing is stored, the caller joins that one's
    // callers, and its answer is returned, so all of them get one answer.
    std::optional<Joined> add_or_join(ConfirmRequest request, core::ctx::Pending<bool> answer,
                                      std::shared_ptr<Askers> askers);
    void remove(const std::string& id);
    // A copy of every pending request, taken under the lock.
    std::vector<ConfirmRequest> pending() const;

    // The dialog gate. `start` runs (on the releasing thread, or now) when the gate is free; the holder
    // calls the given release once its dialog has ended. A waiter may withdraw before it starts.
    using Release = std::function<void()>;
    std::uint64_t enter(std::function<void(Release)> start);
    bool withdraw(std::uint64_t ticket);

  private:
    void leave();

    mutable std::mutex m_mutex;  // guards everything below
    std::map<std::string, ConfirmRequest> m_pending;
    std::map<std::string, Joined> m_answers;  // by request id, for joining callers
    bool m_dialog_open = false;
    std::uint64_t m_next_ticket = 1;
    std::deque<std::pair<std::uint64_t, std::function<void(Release)>>> m_waiting;
};

}  // namespace velorn::app::confirm
