#include "core/src/link/bulk/link_local_scope.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velorn::core::link::bulk {
namespace {

namespace ip = boost::asio::ip;

bool link_local(const ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

// The address without flow information or scope.
ip::address unscoped(const ip::address& a) {
    if (a.is_v6()) return ip::address_v6(a.to_v6().to_bytes());
    return a;
}

ip::address with_scope(const ip::address& a, unsigned int index) {
    return ip::address_v6(a.to_v6().to_bytes(), index);
}

}  // namespace

std::vector<InterfaceAddress> link_local_interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 in6{};
        std::memcpy(&in6, it->ifa_addr, sizeof in6);
        ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        const ip::address address = ip::address_v6(bytes);
        if (link_local(address) && in6.sin6_scope_id != 0) out.push_back({address, in6.sin6_scope_id});
    }
    ::freeifaddrs(list);
    return out;
}

std::expected<std::vector<ip::address>, std::string> bulk_local_address(const ip::address& local,
                                                                        std::span<const InterfaceAddress> interfaces) {
    const auto bare = unscoped(local);
    if (!link_local(bare)) return std::vector{bare};
    // One address may be on several interfaces (a VLAN shares its parent's): each of them is a candidate.
    std::vector<ip::address> out;
    for (const auto& i : interfaces) {
        const auto at = with_scope(bare, i.index);
        if (unscoped(i.address) == bare && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
    }
    if (out.empty()) return std::unexpected("link-local address " + bare.to_string() + " is on no interface");
    return out;
}

std::expected<std::vector<ip::address>, std::string> bulk_peer_address(const ip::address& peer, const ip::address* local,
                                                                       std::span<const InterfaceAddress> interfaces) {
    const auto bare = unscoped(peer);
    if (!link_local(bare)) return std::vector{bare};
    if (local == nullptr || !link_local(unscoped(*local)))
        return std::unexpected("link-local address " + bare.to_string() + " without a link-local address of ours");
    auto ours = bulk_local_address(*local, interfaces);
    if (!ours) return std::unexpected(ours.error());
    for (auto& at : *ours) at = with_scope(bare, at.to_v6().scope_id());
    return ours;
}

}  // namespace velorn::core::link::bulk
