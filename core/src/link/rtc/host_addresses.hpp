#pragma once
// The addresses of this device's host candidates, as its local session description lists them.

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

namespace velorn::core::link::rtc {

// The addresses of the "a=candidate:" lines of type host in `sdp`, each once, in the order they
// first appear. Lines that do not parse, other candidate types and host names (mDNS) are skipped.
std::vector<boost::asio::ip::address> rtc_host_addresses(std::string_view sdp);

}  // namespace velorn::core::link::rtc
