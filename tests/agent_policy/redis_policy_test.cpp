#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/agent/policy/policy.hpp"

namespace redis_policy_test {

using velorn::app::agent::policy::agent_redis_policy;
using velorn::app::agent::policy::redis_split_args;
using Words = std::vector<std::string>;

std::optional<std::string> code_of(const Words& words) {
    auto got = agent_redis_policy(words);
    return got ? std::optional<std::string>(std::string(*got)) : std::nullopt;
}

TEST(RedisPolicy, CommandsAndSubcommands) {
    const std::optional<std::string> pass;
    const std::optional<std::string> no = "not_read_only";
    struct Case {
        Words words;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {{}, "empty"},
        {{"get", "k"}, pass},
        {{"GeT", "k"}, pass},
        {{"SCAN", "0"}, pass},
        {{"SORT_RO", "k"}, pass},
        {{"SET", "k", "v"}, no},
        {{"SORT", "k", "STORE", "d"}, no},
        {{"GEORADIUS", "k", "0", "0", "1", "km", "STORE", "d"}, no},
        {{"BITFIELD", "k", "SET", "u8", "0", "1"}, no},
        {{"object", "encoding", "k"}, pass},
        {{"OBJECT"}, no},
        {{"OBJECT", ""}, no},
        {{"MEMORY", "purge"}, no},
        {{"memory", "usage", "k"}, pass},
        {{"XINFO", "stream", "s"}, pass},
        {{"CLUSTER", "RESET"}, no},
        {{"CLUSTER", "keyslot", "k"}, pass},
        {{"CONFIG", "GET", "x"}, no},
        {{"CLIENT", "LIST"}, no},
        {{"EVAL", "return 1", "0"}, no},
        {{"MULTI"}, no},
        {{"SUBSCRIBE", "c"}, no},
        {{"FLUSHALL"}, no},
        {{"GET\xc4\xb1"}, no},
        {{"G\xc4\xb0T", "k"}, no},
        {{"get ", "k"}, no},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.words) shown += "[" + w + "]";
        EXPECT_EQ(code_of(c.words), c.code) << shown;
    }
}

TEST(RedisPolicy, SplitsLikeACommandLine) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases = {
        {"GET k", {"GET", "k"}},
        {"SET k \"a b\"", {"SET", "k", "a b"}},
        {"GET ''", {"GET", ""}},
        {"GET \"\"", {"GET", ""}},
        {"SET k \"say \\\"hi\\\"\"", {"SET", "k", "say \"hi\""}},
        {"GET a\\b", {"GET", "a\\b"}},
        {"GET  k", {"GET", "k"}},
        {"   \t\r\n ", {}},
        {"", {}},
        {"GET pre\"mid dle\"post", {"GET", "premid dlepost"}},
        {"GET 'it\"s'", {"GET", "it\"s"}},
        {"GET \"open", {"GET", "open"}},
        {"GET \"end\\", {"GET", "end"}},
        {"GET\xc2\xa0k", {"GET", "k"}},
        {"GET\xe3\x80\x80k", {"GET", "k"}},
        {"GET\xe2\x80\xa8k\xc2\x85z", {"GET", "k", "z"}},
        {"GET\vk\fj", {"GET", "k", "j"}},
        {"GET \"\\\xc3\xa7\"", {"GET", "\xc3\xa7"}},
        {"GET \xc3\xa7\xc4\x9f", {"GET", "\xc3\xa7\xc4\x9f"}},
    };
    for (const auto& c : cases) EXPECT_EQ(redis_split_args(c.text), c.words) << c.text;
    EXPECT_EQ(std::string(*agent_redis_policy(redis_split_args(" \t "))), "empty");
    EXPECT_EQ(std::string(*agent_redis_policy(redis_split_args("'set' k v"))), "not_read_only");
    EXPECT_FALSE(agent_redis_policy(redis_split_args("\"get\" k")));
}

}  // namespace redis_policy_test
