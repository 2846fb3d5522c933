#pragma once
// IPv6 link-local addresses of a selected pair as sockets take them: an fe80::/10 address means
// nothing without the interface it is on, and the pair's text carries none. The interface is the one
// that holds this device's address of the pair.

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velorn::core::link::bulk {

// One IPv6 link-local address of this device and the index of its interface.
struct InterfaceAddress {
    boost::asio::ip::address address;
    unsigned int index = 0;
};

// This device's IPv6 link-local addresses (getifaddrs); empty when they cannot be listed.
std::vector<InterfaceAddress> link_local_interface_addresses();

// This device's address to listen on: flow information and scope cleared, a link-local one given the
// index of each interface holding it (one address per interface); the reason when none holds it.
std::expected<std::vector<boost::asio::ip::address>, std::string> bulk_local_address(const boost::asio::ip::address& local,
                                                                        std::span<const InterfaceAddress> interfaces);

// The peer's address to connect to: the same, a link-local one given each interface of `local` (this
// device's side of the pair), which must then be link-local and held by an interface; the reason when
// it is not.
std::expected<std::vector<boost::asio::ip::address>, std::string> bulk_peer_address(const boost::asio::ip::address& peer,
                                                                       const boost::asio::ip::address* local,
                                                                       std::span<const InterfaceAddress> interfaces);

}  // namespace velorn::core::link::bulk
