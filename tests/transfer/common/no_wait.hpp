#pragma once
// A back-off that returns at once, so retry paths run without waiting.

#include <boost/asio/awaitable.hpp>

#include "core/src/transfer/transfer_http.hpp"

namespace velorn::test {

class NoWait final : public core::transfer::Sleeper {
public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds, core::net::CancelToken abort) override {
        co_return !core::transfer::aborted(abort);
    }
};

}  // namespace velorn::test
