#pragma once
// libcurl's multi interface driven by Boost.Asio: curl says which sockets to watch and when its timer
// is due; the waits run on the core runtime and every curl call runs on one strand.

#include <cstddef>
#include <memory>

#include "core/src/net/curl_transfer.hpp"

namespace velorn::core::net {

class CurlMulti {
public:
    // A multi handle on the core runtime. Queued handlers keep it alive; it is freed after the last one.
    static Result<std::shared_ptr<CurlMulti>> create(std::size_t max_connections_per_host);
    virtual ~CurlMulti() = default;

    // From any thread: the transfer joins the multi handle on the strand; its `done` completes there.
    virtual void start(std::unique_ptr<Transfer> transfer) = 0;
    // From any thread: ends every running transfer with "cancelled"; later starts are refused alike.
    virtual void shutdown() = 0;
};

}  // namespace velorn::core::net
