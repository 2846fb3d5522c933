#pragma once
// Publishing one service over mDNS and browsing its type, through the system's mDNS daemon.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct MdnsAdvert {
    std::string type;      // "_velorn-link._tcp"
    std::string instance;  // "vlink-42"
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// One resolved service of the browsed type: its TXT properties (a property without '=' has no
// value), its address as text without scope, its port, and the index of the network interface it was
// resolved on (0: not known).
struct MdnsResolved {
    std::map<std::string, std::optional<std::string>> txt;
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t interface = 0;
};

// Holding it keeps the advertisement and the browse alive; dropping it withdraws both. When the
// instance name is taken on the network, the advertisement goes on under the daemon's alternative name.
class MdnsResponder {
  public:
    virtual ~MdnsResponder() = default;
};

struct MdnsHandlers {
    // On the responder's own thread; must not block.
    std::function<void(MdnsResolved)> resolved;
    // The daemon went away or refused the advertisement later on; the responder is then dead.
    std::function<void(std::string error)> failed;
    // Whether a found service is one to resolve before the others, by its instance name; on the
    // responder's own thread, must not block. None: all are alike.
    std::function<bool(const std::string& instance)> wanted;
};

using MdnsStart =
    std::function<std::expected<std::unique_ptr<MdnsResponder>, std::string>(const MdnsAdvert&, MdnsHandlers)>;

// The system's mDNS daemon (Avahi); the error text when it cannot be reached or refuses.
std::expected<std::unique_ptr<MdnsResponder>, std::string> mdns_start(const MdnsAdvert& advert, MdnsHandlers handlers);

}  // namespace velorn::platform
