#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/src/ext/secure_session/kv_store.hpp"

namespace velorn::test_ext_sync {
namespace kv_store_test {

using app::ext::secure_session::SecureKvStore;
using OJson = nlohmann::ordered_json;

OJson set_args(const std::string& key, std::int64_t if_version, OJson value) {
    return OJson{{"key", key}, {"value", std::move(value)}, {"ifVersion", if_version}};
}

// A string value whose compact JSON text (quotes included) is `bytes` long.
OJson value_of_size(std::size_t bytes) { return OJson(std::string(bytes - 2, 'v')); }

TEST(SecureKvStore, VersionsComeFromOneCounter) {
    SecureKvStore kv;
    EXPECT_EQ(*kv.call("storage.get", OJson{{"key", "a"}}), nullptr);
    EXPECT_EQ(kv.call("storage.list", OJson::object())->dump(), R"({"items":[],"next":null})");
    EXPECT_EQ((*kv.call("storage.set", set_args("a", 0, OJson{{"z", 1}, {"a", 2}})))["version"], 1);
    EXPECT_EQ((*kv.call("storage.set", set_args("b", 0, 5)))["version"], 2);
    EXPECT_EQ((*kv.call("storage.set", set_args("a", 1, "x")))["version"], 3);
    auto stale = kv.call("storage.set", set_args("a", 0, 1));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "version_conflict");
    EXPECT_EQ(stale.error().data->dump(), R"({"current":3,"value":"x"})");
    auto fresh = kv.call("storage.set", set_args("new", 7, 1));
    EXPECT_EQ(fresh.error().data->dump(), R"({"current":0,"value":null})");
    // Member order survives a round trip.
    kv.call("storage.set", set_args("o", 0, OJson{{"z", 1}, {"a", 2}}));
    EXPECT_EQ(kv.call("storage.get", OJson{{"key", "o"}})->dump(), R"({"value":{"z":1,"a":2},"version":4})");
    kv.call("storage.set", OJson{{"key", "n"}, {"ifVersion", 0}});
    EXPECT_EQ((*kv.call("storage.get", OJson{{"key", "n"}}))["value"], nullptr);
    EXPECT_EQ(*kv.call("storage.delete", OJson{{"key", "none"}, {"ifVersion", 0}}), nullptr);
    EXPECT_EQ(kv.call("storage.delete", OJson{{"key", "none"}, {"ifVersion", 1}}).error().data->dump(),
              R"({"current":0})");
}

TEST(SecureKvStore, ArgumentErrors) {
    SecureKvStore kv;
    const std::pair<std::string, OJson> cases[] = {
        {"key gerekli", OJson{{"ifVersion", 0}}},
        {"key gerekli", OJson{{"key", 3}, {"ifVersion", 0}}},
        {"key gerekli", OJson::array()},
        {"key gerekli", OJson::object()},
        {"ifVersion gerekli", OJson{{"key", "a"}}},
        {"ifVersion gerekli", OJson{{"key", "a"}, {"ifVersion", 1.0}}},
        {"ifVersion gerekli", OJson{{"key", "a"}, {"ifVersion", "1"}}},
        {"ifVersion gerekli", OJson{{"key", "a"}, {"ifVersion", nullptr}}},
        {"ifVersion gerekli", OJson{{"key", "a"}, {"ifVersion", 9223372036854775808ull}}},
    };
    for (const auto& [message, args] : cases) {
        auto r = kv.call("storage.set", args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error().code, "bad_request");
        EXPECT_EQ(r.error().message, message) << args.dump();
    }
    EXPECT_EQ(kv.call("storage.set", OJson{{"key", "a"}, {"ifVersion", -1}}).error().code, "version_conflict");
    EXPECT_EQ(kv.call("storage.clear", OJson::object()).error().message, "Bu işlem güvenli oturumda kapalı");
    EXPECT_TRUE(kv.call("storage.set", set_args("", 0, 1)));
}

TEST(SecureKvStore, ValueBoundIsOneMebibyteOfCompactJson) {
    SecureKvStore kv;
    ASSERT_TRUE(kv.call("storage.set", set_args("k", 0, value_of_size(1'048'576))));
    auto over = kv.call("storage.set", set_args("k", 1, value_of_size(1'048'577)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "too_large");
    EXPECT_EQ(over.error().message, "değer 1 MB'tan büyük");
    EXPECT_EQ((*kv.call("storage.get", OJson{{"key", "k"}}))["version"], 1);
    // The refused write used up a version.
    EXPECT_EQ((*kv.call("storage.set", set_args("k", 1, 1)))["version"], 3);
}

TEST(SecureKvStore, TheWholeStoreIsBounded) {
    SecureKvStore kv;
    int stored = 0;
    for (int i = 0; i < 80; ++i) {
        auto r = kv.call("storage.set", set_args("key" + std::to_string(i), 0, value_of_size(1'048'576)));
        if (!r) {
            EXPECT_EQ(r.error().code, "too_large");
            break;
        }
        ++stored;
    }
    EXPECT_GE(stored, 60);
    EXPECT_LT(stored, 64);
    EXPECT_LE(kv.bytes(), app::ext::secure_session::k_max_store_bytes);
    // Deleting makes room again.
    ASSERT_TRUE(kv.call("storage.delete", OJson{{"key", "key0"}, {"ifVersion", 1}}));
    EXPECT_TRUE(kv.call("storage.set", set_args("again", 0, value_of_size(1'048'576))));
}

TEST(SecureKvStore, ListIsInByteOrderWithPrefix) {
    SecureKvStore kv;
    for (const char* k : {"b", "ab", "a", "A", "\xC3\xA7"}) kv.call("storage.set", set_args(k, 0, 1));
    auto keys = [&](OJson args) {
        std::vector<std::string> out;
        const auto listed = kv.call("storage.list", args);
        for (const auto& item : (*listed)["items"]) {
            out.push_back(item["key"]);
            EXPECT_EQ(item["updatedAt"], "");
            EXPECT_EQ(item["size"], 1);
        }
        return out;
    };
    EXPECT_EQ(keys(OJson{{"prefix", "a"}}), (std::vector<std::string>{"a", "ab"}));
    EXPECT_EQ(keys(OJson{{"prefix", 5}}), (std::vector<std::string>{"A", "a", "ab", "b", "\xC3\xA7"}));
}

TEST(SecureKvStore, TwoWritersWithTheSameVersionOneWins) {
    SecureKvStore kv;
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            auto r = kv.call("storage.set", set_args("k", 0, i));
            (r ? won : lost)++;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 1);
}

}  // namespace kv_store_test
}  // namespace velorn::test_ext_sync
