// A bounded lookup of a name that hangs: callers that give up leave one lookup running, not one each,
// and a caller that comes while it runs gets its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/net/resolve.hpp"

namespace velorn::core::net {
namespace resolve_test {

using namespace std::chrono_literals;

TEST(ResolveUntil, CallersOfAHangingNameShareOneLookup) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    struct Released {
        std::shared_ptr<Gate> gate;
        ~Released() {
            {
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->changed.notify_all();
        }
    };
    auto released = std::make_unique<Released>(gate);
    const AddressResolver resolve = [gate](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
        std::unique_lock lock(gate->mutex);
        ++gate->calls;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return std::vector<std::string>{"127.0.0.1"};
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(resolve_addresses_until(resolve, "hangs.velorn.test", 5432, std::chrono::steady_clock::now() + 20ms))
            << i;
    }
    // Another name is a lookup of its own: two in all.
    EXPECT_FALSE(resolve_addresses_until(resolve, "other.velorn.test", 5432, std::chrono::steady_clock::now() + 20ms));
    {
        std::unique_lock lock(gate->mutex);
        EXPECT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->calls >= 2; }));
        EXPECT_EQ(gate->calls, 2);
    }
    // A caller waiting on the running lookup gets its answer once it returns.
    auto waiting = std::async(std::launch::async, [&] {
        return resolve_addresses_until(resolve, "hangs.velorn.test", 5432, std::chrono::steady_clock::now() + 60s);
    });
    released.reset();
    auto answer = waiting.get();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().text();
    EXPECT_EQ(**answer, std::vector<std::string>{"127.0.0.1"});
    std::lock_guard lock(gate->mutex);
    EXPECT_LE(gate->calls, 3);  // the waiting caller may have come after the first lookup ended
}

}  // namespace resolve_test
}  // namespace velorn::core::net
