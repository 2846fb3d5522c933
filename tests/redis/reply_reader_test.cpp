// The reply reader against well-formed replies of both protocol versions (whole and cut at every
// byte) and against hostile input.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "core/src/redis/reply.hpp"

namespace reply_reader_test {

using velorn::core::redis::Reply;
using velorn::core::redis::ReplyReader;
using Kind = Reply::Kind;

Reply read_whole(std::string_view bytes) {
    ReplyReader reader;
    reader.feed(bytes);
    auto r = reader.next();
    EXPECT_TRUE(r.has_value()) << bytes;
    EXPECT_TRUE(r && r->has_value()) << bytes;
    EXPECT_EQ(reader.buffered(), 0u);
    return r && *r ? **r : Reply{};
}

// Fed one byte at a time: the same reply must come out once, at the last byte.
Reply read_bytewise(std::string_view bytes) {
    ReplyReader reader;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        reader.feed(bytes.substr(i, 1));
        auto r = reader.next();
        EXPECT_TRUE(r.has_value());
        if (i + 1 < bytes.size()) {
            EXPECT_FALSE(r && r->has_value()) << "early reply at byte " << i << " of " << bytes;
        } else if (r && *r) {
            return **r;
        }
    }
    ADD_FAILURE() << "no reply from " << bytes;
    return {};
}

TEST(RedisReplyReader, ReadsEveryKindWholeAndCutAtEveryByte) {
    struct Case {
        std::string bytes;
        Kind kind;
        std::string str;
        std::int64_t integer = 0;
        std::size_t elems = 0;
    };
    const std::vector<Case> cases = {
        {"+OK\r\n", Kind::Simple, "OK"},
        {"-ERR wrong type\r\n", Kind::Error, "ERR wrong type"},
        {":-42\r\n", Kind::Integer, "", -42},
        {std::string("$9\r\na\r\nb\0c\r\n\r\r\n", 15), Kind::Bulk, std::string("a\r\nb\0c\r\n\r", 9)},
        {"$0\r\n\r\n", Kind::Bulk, ""},
        {"$-1\r\n", Kind::Nil, ""},
        {"*-1\r\n", Kind::Nil, ""},
        {"_\r\n", Kind::Nil, ""},
        {"*0\r\n", Kind::Array, "", 0, 0},
        {"*2\r\n$1\r\na\r\n*1\r\n:1\r\n", Kind::Array, "", 0, 2},
        {"~2\r\n+a\r\n+b\r\n", Kind::Set, "", 0, 2},
        {"%1\r\n+k\r\n:1\r\n", Kind::Map, "", 0, 2},
        {"|1\r\n+ttl\r\n:3\r\n+real\r\n", Kind::Attribute, "", 0, 3},
        {">2\r\n+message\r\n$2\r\nhi\r\n", Kind::Push, "", 0, 2},
        {"#t\r\n", Kind::Boolean, ""},
        {"=15\r\ntxt:Some string\r\n", Kind::Verbatim, "Some string"},
        {"(-3492890328409238509324850943850943825024385\r\n", Kind::BigNumber,
         "-3492890328409238509324850943850943825024385"},
        {"!21\r\nSYNTAX invalid syntax\r\n", Kind::Error, "SYNTAX invalid syntax"},
    };
    for (const auto& c : cases) {
        for (const Reply& r : {read_whole(c.bytes), read_bytewise(c.bytes)}) {
            EXPECT_EQ(r.kind, c.kind) << c.bytes;
            EXPECT_EQ(r.str, c.str) << c.bytes;
            EXPECT_EQ(r.integer, c.integer) << c.bytes;
            EXPECT_EQ(r.elems.size(), c.elems) << c.bytes;
        }
    }
}

TEST(RedisReplyReader, ReadsDoublesAndSeveralRepliesFromOneRead) {
    for (auto [text, expect] : std::vector<std::pair<std::string, double>>{
             {",1.5\r\n", 1.5}, {",-0.25\r\n", -0.25}, {",1e3\r\n", 1000}, {",+2\r\n", 2}}) {
        auto r = read_whole(text);
        EXPECT_EQ(r.kind, Kind::Double);
        EXPECT_EQ(r.dbl, expect) << text;
    }
    EXPECT_TRUE(std::isinf(read_whole(",inf\r\n").dbl));
    EXPECT_TRUE(std::isinf(read_whole(",-inf\r\n").dbl));
    EXPECT_TRUE(std::isnan(read_whole(",nan\r\n").dbl));

    ReplyReader reader;
    reader.feed("+A\r\n:1\r\n$1\r");
    EXPECT_EQ((*reader.next())->str, "A");
    EXPECT_EQ((*reader.next())->integer, 1);
    EXPECT_FALSE(reader.next()->has_value());
    reader.feed("\nx\r\n");
    EXPECT_EQ((*reader.next())->str, "x");
}

TEST(RedisReplyReader, RefusesHostileInputAndStaysSpent) {
    const std::vector<std::string> hostile = {
        "$-2\r\n",                             // negative length
        "$536870913\r\n",                      // longer than any bulk string
        "*4294967297\r\n",                     // more elements than allowed
        "$3\r\nabcXY",                         // body not closed by CRLF
        ":12a\r\n",                            // not a number
        ": 1\r\n",                             // blank inside a number
        ":99999999999999999999\r\n",           // overflow
        "?\r\n",                               // unknown type
        "#x\r\n",                              // bad boolean
        "=3\r\nabc\r\n",                       // verbatim without format
        "(12x\r\n",                            // bad big number
        "_x\r\n",                              // null with a body
        "%-1\r\n",                             // only arrays and bulk strings may be nil
    };
    std::vector<std::string> cases = hostile;
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "*1\r\n";
    cases.push_back(deep);                                          // nesting deeper than allowed
    cases.push_back("+" + std::string(ReplyReader::k_max_line + 10, 'a'));  // a line that never ends
    for (const auto& bytes : cases) {
        ReplyReader reader;
        reader.feed(bytes);
        auto r = reader.next();
        ASSERT_FALSE(r.has_value()) << bytes.substr(0, 40);
        EXPECT_EQ(r.error().code, "redis_protocol");
        reader.feed("+OK\r\n");
        EXPECT_FALSE(reader.next().has_value()) << "a spent reader must not read on";
    }
}

// A line of the longest length allowed reads however the reads cut it, and one byte more is refused
// however they cut it.
TEST(RedisReplyReader, ALineAtItsLimitReadsHoweverItIsCut) {
    for (const std::size_t length : {ReplyReader::k_max_line, ReplyReader::k_max_line + 1}) {
        const std::string bytes = "+" + std::string(length, 'a') + "\r\n";
        for (const std::size_t cut : {std::size_t{1}, bytes.size() - 3, bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
            ReplyReader reader;
            reader.feed(bytes.substr(0, cut));
            auto r = reader.next();
            if (r && !r->has_value()) {
                reader.feed(bytes.substr(cut));
                r = reader.next();
            }
            if (length == ReplyReader::k_max_line) {
                ASSERT_TRUE(r && r->has_value()) << "cut at " << cut;
                EXPECT_EQ((*r)->str.size(), length);
            } else {
                ASSERT_FALSE(r) << "cut at " << cut;
                EXPECT_EQ(r.error().code, "redis_protocol");
            }
        }
    }
}

TEST(RedisReplyReader, AHugeAnnouncedCountAllocatesNothingUpFront) {
    ReplyReader reader;
    reader.feed("*4294967296\r\n:1\r\n");
    auto r = reader.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());  // waits for more elements, without reserving four billion
}

// A reader with a budget refuses a reply as soon as its size shows past it (a long string before its
// body arrives, an aggregate at the element that passes it); replies within it read as before, each
// one against the whole budget.
TEST(RedisReplyReader, ABudgetRefusesALargerReplyBeforeHoldingIt) {
    constexpr std::size_t budget = 1000;
    std::string many = "*100\r\n";
    for (int i = 0; i < 100; ++i) many += ":1\r\n";
    const std::string fits = "$500\r\n" + std::string(500, 'a') + "\r\n";
    struct Case {
        std::string bytes;
        bool refused;
    };
    const Case cases[] = {
        {"$2000\r\n", true},  // nothing of the body yet
        {"$" + std::to_string(budget) + "\r\n", true},
        {many, true},
        {"*1\r\n" + fits, false},
        {fits + fits + fits, false},  // three replies, each within it
        {":1\r\n", false},
    };
    for (const auto& c : cases) {
        ReplyReader reader(budget);
        reader.feed(c.bytes);
        bool refused = false;
        for (;;) {
            auto r = reader.next();
            if (!r) {
                refused = true;
                EXPECT_EQ(r.error().code, "redis_reply_too_large") << c.bytes.substr(0, 20);
                EXPECT_FALSE(reader.next().has_value()) << "a spent reader must not read on";
                break;
            }
            if (!*r) break;
        }
        EXPECT_EQ(refused, c.refused) << c.bytes.substr(0, 20);
        if (!c.refused) {
            EXPECT_EQ(reader.buffered(), 0u) << c.bytes.substr(0, 20);
        }
    }
    // Fed a byte at a time, a string within the budget is counted once.
    ReplyReader bytewise(budget);
    std::optional<Reply> got;
    for (char ch : fits) {
        bytewise.feed(std::string_view(&ch, 1));
        auto r = bytewise.next();
        ASSERT_TRUE(r.has_value());
        if (*r) got = **r;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->str.size(), 500u);
}

TEST(RedisRequestWriter, SendsEveryWordAsOneBulkStringUnchanged) {
    const std::string binary("k\r\n\0v", 5);
    EXPECT_EQ(velorn::core::redis::encode_command({"SET", binary, ""}),
              std::string("*3\r\n$3\r\nSET\r\n$5\r\nk\r\n\0v\r\n$0\r\n\r\n", 30));
}

}  // namespace reply_reader_test
