#include "core/src/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

namespace velorn {
namespace {

TEST(ThreadStack, OverrideParsing) {
    struct Case {
        const char* text;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"+1048576", 1048576},
        {"1048576", 1048576},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"99999999999999999999999", std::nullopt},  // above the machine word
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stack_override(c.text), c.want) << c.text;
}

TEST(NamedThread, CarriesItsNameAndStack) {
    std::string seen_full, seen_os;
    std::size_t stack = 0;
    auto t = NamedThread::spawn(
        "velorn-core-rt-keeper",
        [&] {
            seen_full = current_thread_name();
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen_os = buf;
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        },
        1024 * 1024);
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen_full, "velorn-core-rt-keeper");
    EXPECT_EQ(seen_os, "velorn-core-rt-");  // Linux keeps 15 characters
    EXPECT_EQ(stack, 1024u * 1024u);
}

TEST(NamedThread, OwnerJoinsOnDestruction) {
    std::atomic<bool> ran{false};
    {
        auto t = NamedThread::spawn("worker", [&] { ran = true; });
        ASSERT_TRUE(t);
    }
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velorn
