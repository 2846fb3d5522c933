#pragma once
// The shares of this device and their viewers. One lock for the map of shares, one per share for its
// viewers; neither is held while anything is awaited, and peers are closed only after their records
// left the maps. A viewer's place is reserved under the share's lock when its offer arrives, so
// offers answered at the same time never pass the share's limit, and an offer answered after its
// share stopped is handed back to be closed instead of being recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/rtc/peer_connection.hpp"
#include "core/src/share/share_settings.hpp"

namespace velorn::core::share {

// The viewer's stop signal: raised once; every forwarding task of the viewer waits on it or has it
// run an action.
class StopSignal {
  public:
    void raise();
    bool raised() const { return m_raised.load(); }
    // Completes once raised (at once when it already was).
    boost::asio::awaitable<void> wait();
    // Runs `action` when raised (at once, on this thread, when it already was); forget() with the
    // answered id drops it unrun.
    std::uint64_t on_raise(std::function<void()> action);
    void forget(std::uint64_t id);

  private:
    std::atomic<bool> m_raised{false};
    ctx::WakeSignal m_wake;
    std::mutex m_actions_mutex;
    std::uint64_t m_next_action = 1;                              // m_actions_mutex
    std::map<std::uint64_t, std::function<void()>> m_actions;    // m_actions_mutex
};

struct P2pViewer {
    std::string session;
    std::string user;
    std::shared_ptr<link::rtc::PeerConnection> peer;  // may be empty in tests of the bookkeeping
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
};

// Raises the viewer's stop signal and closes its connection (the record has left its share).
void p2p_close_peer(P2pViewer& viewer, const std::string& reason);


class P2pHost;

// An offer being answered: ended when its share stops or the sharing user drops its viewer.
struct OfferEnd {
    bool ended = false;  // the host's lock
    bool counted = false;  // the host's lock; holds one of the reserved places
    std::string user;      // who offers, as the relay named them
    const std::shared_ptr<StopSignal> signal = std::make_shared<StopSignal>();  // raised once ended
};

// A place for one viewer, held from its offer until it is recorded or the offer failed; a place
// dropped without being recorded is free again.
class ViewerSlot {
  public:
    ViewerSlot(ViewerSlot&& other) noexcept;
    ViewerSlot& operator=(ViewerSlot&&) = delete;
    ~ViewerSlot();
    const std::string& from() const { return m_from; }
    // Runs `action` when the offer ends (its share stops, or the sharing user drops its viewer; at
    // once, on this thread, when it has) while the returned handle lives: how a question about the
    // viewer is given up.
    std::function<std::shared_ptr<void>(std::function<void()>)> on_end() const;

  private:
    friend class P2pHost;
    ViewerSlot(std::shared_ptr<P2pHost> host, std::string from, std::shared_ptr<OfferEnd> end);
    std::shared_ptr<P2pHost> m_host;
    std::string m_from;
    std::shared_ptr<OfferEnd> m_end;
};

class P2pHost : public std::enable_shared_from_this<P2pHost> {
  public:
    explicit P2pHost(ShareSettings settings);
    const ShareSettings& settings() const { return m_settings; }

    // A place for the viewer `from`: a viewer already recorded under `from` is renewed and takes no
    // new place. "İzleyici sınırı dolu" when recorded and reserved viewers fill the limit. Offers of
    // `from` still being answered end: none of them is admitted or recorded, and the newer offer
    // takes over the place one of them held.
    Result<ViewerSlot> reserve(const std::string& from, const std::string& user = {});

    // Records the viewer of `slot`. Answers the viewer it replaced, to be closed by the caller; when
    // the offer ended in the meantime (the share stopped, or the viewer was dropped), nothing is
    // recorded and `viewer` itself comes back instead.
    std::optional<P2pViewer> record(ViewerSlot slot, P2pViewer viewer);

    // The connection of the viewer `from` when its session is `session`.
    std::shared_ptr<link::rtc::PeerConnection> peer_for(const std::string& from,
                                                        const std::string& session) const;
    // The viewer `from` leaves; with `session`, only when it is that viewer's session.
    std::optional<P2pViewer> remove(const std::string& from,
                                    std::optional<std::string> session = std::nullopt);
    // The sharing user drops the viewer `from`: it leaves, and its user is asked again before any
    // later offer of theirs is answered. Offers of `from`, and of that user, still being answered
    // end: none of them is admitted or recorded.
    std::optional<P2pViewer> drop(const std::string& from);
    // Stops the share: every viewer leaves (to be closed by the caller), every offer being answered
    // ends, and none is recorded again.
    std::vector<P2pViewer> stop();

    struct ViewerInfo {
        std::string connection_id;
        std::string user;
        std::shared_ptr<link::rtc::PeerConnection> peer;
    };
    std::vector<ViewerInfo> viewers() const;

    // Users the sharing user admitted to this share (asked once per user name). The yes to the offer
    // of `slot` admits no one once that offer ended (the share stopped, or its viewer was dropped):
    // false, nothing kept.
    bool admitted(const std::string& user) const;
    bool admit(const std::string& user, const ViewerSlot& slot);

  private:
    friend class ViewerSlot;
    void release(ViewerSlot& slot);
    void forget_offer(const ViewerSlot& slot);  // m_mutex held

    const ShareSettings m_settings;
    mutable std::mutex m_mutex;
    std::map<std::string, P2pViewer> m_viewers;  // m_mutex; by connection id
    unsigned m_reserved = 0;                     // m_mutex; places of offers still being answered
    bool m_stopped = false;                      // m_mutex
    std::set<std::string> m_admitted;            // m_mutex
    // m_mutex; the offers being answered, by connection id
    std::multimap<std::string, std::shared_ptr<OfferEnd>> m_offers;
};

// The shares of this device by code.
class P2pHosts {
  public:
    // Registers `host`; the share it replaced under the same code, to be stopped by the caller.
    std::shared_ptr<P2pHost> start(std::shared_ptr<P2pHost> host);
    std::shared_ptr<P2pHost> remove(const std::string& code);
    std::shared_ptr<P2pHost> find(const std::string& code) const;
    // Takes every share out (the application ends).
    std::vector<std::shared_ptr<P2pHost>> take_all();

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<P2pHost>> m_hosts;  // m_mutex
};

}  // namespace velorn::core::share
