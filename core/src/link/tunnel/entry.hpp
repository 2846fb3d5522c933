#pragma once
// One registered port tunnel: its listener (owned by its accept loop) and its own counters.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/link/tunnel/counters.hpp"

namespace velorn::core::link::tunnel {

struct TunnelEntry {
    std::uint64_t id = 0;
    std::int64_t device_id = 0;
    std::string bind;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::shared_ptr<TunnelCounters> counters = std::make_shared<TunnelCounters>();
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;  // closed on removal, on its strand
    std::shared_ptr<boost::asio::ip::tcp::acceptor> twin;      // the same port at the other loopback, if any
};

}  // namespace velorn::core::link::tunnel
