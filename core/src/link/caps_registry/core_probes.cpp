#include "core/src/link/caps_registry/core_probes.hpp"

#include "core/src/link/caps_registry/core_services.hpp"
#include "core/src/link/connect/session_registry.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace velorn::core::link::caps_registry {
namespace {

// The socket of `type` bound to 0.0.0.0:0 (and listening for TCP), closed at once; the error text.
std::optional<std::string> bind_any(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    std::optional<std::string> error;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0))
        error = std::strerror(errno);
    ::close(fd);
    return error;
}

struct LanSlot {
    std::mutex mutex;
    std::optional<Cap> cap;
};
LanSlot& lan_slot() {
    static LanSlot* s = new LanSlot();
    return *s;
}

class FnProbe final : public CapProbe {
public:
    FnProbe(CapKey key, Cap (*fn)()) : m_key(key), m_fn(fn) {}
    CapKey feature() const override { return m_key; }
    Cap probe(const ProbeContext&) override { return m_fn(); }

private:
    CapKey m_key;
    Cap (*m_fn)();
};

Cap lan_direct_state() {
    LanSlot& s = lan_slot();
    std::lock_guard lock(s.mutex);
    if (s.cap) return *s.cap;
    return CapUnsupported{Reason{"lan_direct_waiting", {}}, std::nullopt};
}

Cap drive_share_state() { return CapSupported{{{"eject", "volume_ioctl"}, {"watch", "logical_drives"}}}; }

}  // namespace

Cap transport_rtc_cap(const std::optional<std::string>& udp_error, const std::optional<TurnState>& turn) {
    if (udp_error) return CapUnsupported{Reason{"udp_blocked", {{"error", *udp_error}}}, std::nullopt};
    CapSupported cap{{{"order", "host,srflx,relay"}, {"stack", "tg_owt"}}};
    if (turn) {
        cap.detail["turn"] = turn->on ? "on" : "off";
        if (!turn->on && turn->reason) cap.detail["turnReason"] = *turn->reason;
    }
    return cap;
}

Cap transport_rtc_probe_once() {
    std::optional<TurnState> turn;
    if (auto registry = connect::link_registry())
        if (auto known = registry->turn_availability()) turn = TurnState{known->turn, known->turn_reason};
    return transport_rtc_cap(bind_any(SOCK_DGRAM), turn);
}

Cap transport_lan_bulk_probe_once() {
    if (auto error = bind_any(SOCK_STREAM))
        return CapUnsupported{Reason{"tcp_listen_failed", {{"error", *error}}}, std::nullopt};
    return CapSupported{{{"framing", "noise-kk-tcp"}, {"needs", "host_path"}}};
}

void set_lan_direct_status(std::optional<Cap> cap) {
    LanSlot& s = lan_slot();
    std::lock_guard lock(s.mutex);
    s.cap = std::move(cap);
}

Cap not_in_build_cap() { return CapUnsupported{Reason{"not_in_build", {}}, std::nullopt}; }

void caps_registry_init(session::LinkState& state) {
    state.add_probe(std::make_shared<FnProbe>(CapKey::TransportRtc, transport_rtc_probe_once));
    state.add_probe(std::make_shared<FnProbe>(CapKey::TransportLanBulk, transport_lan_bulk_probe_once));
    state.add_probe(std::make_shared<FnProbe>(CapKey::TransportLanDirect, lan_direct_state));
    // Files offered to a peer go through the link's own file channel.
    state.add_probe(std::make_shared<FixedCapProbe>(CapSupported{{{"via", "native"}}}, CapKey::ClipFilesSource));
    state.add_probe(std::make_shared<FnProbe>(CapKey::DriveShare, drive_share_state));
    state.add_probe(std::make_shared<FixedCapProbe>(CapSupported{}, CapKey::DriveBrowse));
    for (CapKey k : {CapKey::DriveMount, CapKey::UsbIpExport, CapKey::UsbIpImport})
        state.add_probe(std::make_shared<FixedCapProbe>(not_in_build_cap(), k));
    core_services_register(*session::link_context());
}

}  // namespace velorn::core::link::caps_registry
