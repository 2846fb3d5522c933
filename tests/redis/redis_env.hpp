#pragma once
// What the Redis tests share: the servers scripts/servers/redis started (from the environment), one
// runtime for the whole executable, and waits that fail instead of hanging.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/redis/connection.hpp"

namespace redis_test_env {

struct Servers {
    std::uint16_t plain = 0;
    std::uint16_t tls = 0;
    std::string ca_file;
    std::vector<std::uint16_t> cluster;
    std::uint16_t no_auth = 0;  // a plain server without the AUTH command; 0 when not started
};

// Null when the servers were not started (the caller skips).
const Servers* servers();
velorn::core::ctx::RuntimeHandle runtime();
std::shared_ptr<const velorn::core::net::ExtraCa> test_ca();

// Waits up to `limit`; a value that does not come in time is a test failure ("test_wait").
template <class T>
velorn::Result<T> wait(velorn::core::ctx::Pending<velorn::Result<T>> pending,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<velorn::Result<T>>>();
    auto future = done->get_future();
    pending.on_ready([done](const velorn::core::ctx::Joined<velorn::Result<T>>& v) {
        if (v) {
            done->set_value(*v);
        } else {
            done->set_value(velorn::fail("test_wait", v.error().what));
        }
    });
    if (future.wait_for(limit) != std::future_status::ready) return velorn::fail("test_wait", "no answer in time");
    return future.get();
}

// A plain connection to the single test server, database 0.
velorn::core::redis::ConnectOptions plain_options();

}  // namespace redis_test_env

#define REDIS_SERVERS_OR_SKIP()                                                                  \
    const auto* env = ::redis_test_env::servers();                                               \
    if (!env) GTEST_SKIP() << "no Redis servers: run scripts/servers/redis start DIR and export DIR/env"
