#include "core/src/base/json_strict.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/secret_store/bytes.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn {
namespace {

TEST(JsonStrict, RepeatedKeysRefusedOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool strict_ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"a":2}})", false},
        {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects
        {R"({"a":{"b":1},"b":2})", true},  // same key at different depths
        {R"({"a":[{"k":1,"k":1}]})", false},
    };
    for (const auto& c : cases) {
        auto strict = parse_json(c.text, DuplicateKeys::Refuse);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.text;
        if (!c.strict_ok) {
            EXPECT_EQ(strict.error().code, "duplicate_key") << c.text;
        }
        EXPECT_TRUE(parse_json(c.text, DuplicateKeys::Allow)) << c.text;
    }
}

TEST(JsonStrict, InvalidTextIsAnErrorNotAnException) {
    for (const char* text : {"", "{", "{\"a\":}", "[1,2", "nul"}) {
        auto r = parse_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code, "invalid_json");
    }
}

// A NUL byte is never part of JSON text; the reader underneath takes one for the end of the text, which
// let a whole value pass with anything after it.
TEST(JsonStrict, ANulByteIsNoEndOfTheText) {
    for (const std::string& text : {std::string("{\"a\":1}\0{\"a\":2}", 15), std::string("[1]\0", 4),
                                   std::string("\0", 1)}) {
        auto r = parse_json(text, DuplicateKeys::Refuse);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "invalid_json");
        EXPECT_FALSE(parse_json(text));
        EXPECT_FALSE(parse_ordered_json(text));
        EXPECT_FALSE(parse_wiped_json(text));
        EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
        EXPECT_TRUE(parse_ordered_json_or_discarded(text).is_discarded());
    }
    EXPECT_TRUE(parse_json(R"({"a":"\u0000"})"));  // an escaped NUL inside a string is text
}

TEST(JsonStrict, NestingPastTheLimitIsRefusedBeforeAnyValueIsBuilt) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string in_strings = "[\"" + std::string(100'000, '[') + "\\\"{{\"]";
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {nested(k_json_max_depth), true},
        {nested(k_json_max_depth + 1), false},
        {"{\"a\":" + nested(k_json_max_depth - 1) + "}", true},
        {"{\"a\":" + nested(k_json_max_depth) + "}", false},
        {in_strings, true},  // brackets inside strings, an escaped quote among them
        {nested(1'000'000), false},  // copying or dumping this one would overflow the stack
    };
    for (const auto& c : cases) {
        const auto head = c.text.substr(0, 40);
        EXPECT_EQ(json_depth_within(c.text), c.reads) << head;
        auto plain = parse_json(c.text);
        auto ordered = parse_ordered_json(c.text, DuplicateKeys::Refuse);
        auto wiped = parse_wiped_json(c.text, DuplicateKeys::Refuse);
        EXPECT_EQ(plain.has_value(), c.reads) << head;
        EXPECT_EQ(ordered.has_value(), c.reads) << head;
        EXPECT_EQ(wiped.has_value(), c.reads) << head;
        EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), !c.reads) << head;
        EXPECT_EQ(parse_ordered_json_or_discarded(c.text).is_discarded(), !c.reads) << head;
        if (c.reads) {
            EXPECT_EQ(nlohmann::json(*ordered).dump(), plain->dump()) << head;
        } else {
            EXPECT_EQ(plain.error().code, "invalid_json") << head;
        }
    }
}

TEST(JsonStrict, AWipedParseLeavesNoCopyOfATextItRead) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The text last in the document, followed by another member, and in an array.
    const Case cases[] = {{R"({"token":")", R"("})"},
                          {R"({"token":")", R"(","n":12345})"},
                          {R"({"a":[")", R"("]})"},
                          {R"({"name":"n","plaintext":")", R"("})"}};
    // A long text has a buffer of its own; a short one lives inside its string object.
    for (const std::size_t size : {600, 12}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(size) + " bytes in " + c.before + "..." + c.after);
            const test::MaskedSecret secret(size);
            {
                std::string text = secret.around(c.before, c.after);
                {
                    auto parsed = parse_wiped_json(text, DuplicateKeys::Refuse);
                    ASSERT_TRUE(parsed);
                }
                core::secret_store::wipe_string(text);
            }
            // A freed block's first 16 bytes hold the allocator's own pointers: a short text's copy lies
            // past them, inside its string object.
            EXPECT_EQ(size > 32 ? secret.freed_copies_in_memory() : secret.copies_in_memory(), 0u);
        }
    }
}

TEST(JsonStrict, OrderedKeepsKeyOrder) {
    auto r = parse_ordered_json(R"({"z":1,"a":2})", DuplicateKeys::Refuse);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");
}

// The value read is the one nlohmann's own reader builds, whichever duplicate rule reads it.
TEST(JsonStrict, BuildsTheSameValueAsThePlainReader) {
    const char* texts[] = {
        R"({"a":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808],"b":{"c":null,"d":[true,false]}})",
        R"([[],{},[[{}]],{"e":[]},"s\"\\\/\b\f\n\r\tü\u00fc\ud83d\ude00"])",
        R"("top")", "0", "-1", "2.5", "null", "true",
        " \n\t{ \"x\" : [ 1 , { \"y\" : { } } ] }\r\n",
    };
    for (const char* text : texts) {
        const auto plain = nlohmann::json::parse(text);
        for (const auto dup : {DuplicateKeys::Allow, DuplicateKeys::Refuse, DuplicateKeys::NullRecord}) {
            auto built = parse_json(text, dup);
            ASSERT_TRUE(built) << text;
            EXPECT_EQ(*built, plain) << text;
            auto ordered = parse_ordered_json(text, dup);
            ASSERT_TRUE(ordered) << text;
            EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump()) << text;
            auto wiped = parse_wiped_json(text, dup);
            ASSERT_TRUE(wiped) << text;
            EXPECT_EQ(nlohmann::json::parse(wiped->dump()), plain) << text;
        }
        EXPECT_EQ(parse_json_or_discarded(text), plain) << text;
    }
    // Where repeats are allowed the later value stands, as with nlohmann's reader.
    EXPECT_EQ(parse_json(R"({"a":1,"b":2,"a":{"c":3}})").value(), nlohmann::json::parse(R"({"b":2,"a":{"c":3}})"));
    const char* repeated = R"({"a":1,"b":2,"a":[3]})";
    EXPECT_EQ(parse_ordered_json(repeated).value().dump(), nlohmann::ordered_json::parse(repeated).dump());
}

// A text with more than one fault fails for the same one whatever reads it: nesting past the cap
// first (where the whole text is refused for it), then the first fault in the text.
TEST(JsonStrict, ATextWithSeveralFaultsFailsForTheSameOne) {
    const std::string deep = std::string(k_json_max_depth + 1, '[') + std::string(k_json_max_depth + 1, ']');
    struct Outcome {
        std::string code;
        std::string detail;  // the start of it
    };
    struct Case {
        std::string text;
        Outcome refuse;
        Outcome null_record;
    };
    const Outcome nesting{"invalid_json", "nesting deeper than 512"};
    const Outcome syntax{"invalid_json", "[json.exception.parse_error.101]"};
    const Case cases[] = {
        {R"({"a":1,"a":2,"b":)" + deep + "}", nesting, {"duplicate_key", "a"}},
        {R"({"a":1,)" + deep, nesting, syntax},
        {"[1,]" + deep, nesting, syntax},
        {R"({"a":1,"a":2,"b":})", {"duplicate_key", "a"}, {"duplicate_key", "a"}},
        {R"({"b":},"a":1,"a":2})", syntax, syntax},
    };
    for (const auto& c : cases) {
        const auto head = c.text.substr(0, 40);
        for (const auto dup : {DuplicateKeys::Refuse, DuplicateKeys::NullRecord}) {
            const auto& want = dup == DuplicateKeys::Refuse ? c.refuse : c.null_record;
            auto r = parse_json(c.text, dup);
            ASSERT_FALSE(r) << head;
            EXPECT_EQ(r.error().code, want.code) << head;
            EXPECT_TRUE(r.error().detail.starts_with(want.detail)) << head << ": " << r.error().detail;
        }
    }
}

// A list of records loses only the record that holds a repeated key or nests past the cap; a repeat
// above the records fails the text.
TEST(JsonStrict, NullRecordSetsAsideOnlyTheBadRecord) {
    const std::string deep = std::string(k_json_max_depth, '[') + std::string(k_json_max_depth, ']');
    struct Case {
        std::string text;
        std::string read;  // compact; empty: refused as duplicate_key
    };
    const Case cases[] = {
        {R"({"list":[{"a":1},{"a":1,"a":2},{"b":[{"c":1,"c":1}]},{"d":2}]})",
         R"({"list":[{"a":1},null,null,{"d":2}]})"},
        {R"({"list":[{"a":1,"a":2,"x":{"y":[1,2]}},{"y":{"z":1,"z":2}},3]})", R"({"list":[null,null,3]})"},
        {R"({"m":{"r1":{"k":1},"r2":{"k":1,"k":2}},"n":1})", R"({"m":{"r1":{"k":1},"r2":null},"n":1})"},
        {R"({"list":[)" + deep + R"(,{"ok":true}]})", R"({"list":[null,{"ok":true}]})"},
        {R"({"list":[{"ok":1}],"list":[]})", ""},
        {R"({"m":{"r":{},"r":{}}})", ""},
    };
    for (const auto& c : cases) {
        const auto head = c.text.substr(0, 60);
        auto r = parse_json(c.text, DuplicateKeys::NullRecord);
        if (c.read.empty()) {
            ASSERT_FALSE(r) << head;
            EXPECT_EQ(r.error().code, "duplicate_key") << head;
            continue;
        }
        ASSERT_TRUE(r) << head << ": " << r.error().text();
        EXPECT_EQ(r->dump(), c.read) << head;
        auto ordered = parse_ordered_json(c.text, DuplicateKeys::NullRecord);
        ASSERT_TRUE(ordered) << head;
        EXPECT_EQ(nlohmann::json(*ordered), *r) << head;
    }
}

// Records each event with the bytes read when it came.
class RecordedEvents final : public JsonEvents {
public:
    std::string log;
    bool null_value() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool integer(std::int64_t v) override { return add(std::to_string(v)); }
    bool unsigned_integer(std::uint64_t v) override { return add(std::to_string(v)); }
    bool floating(double) override { return add("float"); }
    bool string(std::string& v) override { return add("s:" + v); }
    bool key(std::string& k) override { return add("k:" + k); }
    bool begin_object() override { return add("{"); }
    bool end_object() override { return add("}"); }
    bool begin_array() override { return add("["); }
    bool end_array() override { return add("]"); }

private:
    bool add(const std::string& what) {
        log += what + "@" + std::to_string(at) + " ";
        return true;
    }
};

TEST(JsonEvents, EachValueComesWithTheBytesReadUpToItsEnd) {
    RecordedEvents events;
    EXPECT_FALSE(read_json_events(R"({"a":[12,true,-3],"b":"x","c":1.5} )", events, 10));
    EXPECT_EQ(events.log, "{@1 k:a@4 [@6 12@8 true@13 -3@16 ]@17 k:b@21 s:x@25 k:c@29 float@33 }@34 ");
}

TEST(JsonEvents, NestingPastTheLimitStopsBeforeGoingDeeper) {
    RecordedEvents events;
    const std::string deep(1 << 20, '[');
    auto e = read_json_events(deep, events, 127);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "recursion limit exceeded at line 1 column 128");
    RecordedEvents at_limit;
    EXPECT_FALSE(read_json_events(std::string(127, '[') + std::string(127, ']'), at_limit, 127));
}

TEST(JsonEvents, SyntaxErrorsSayWhatWasExpected) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\n\"a\":1\n\"b\":2}", "expected `,` or `}` at line 3 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1] [", "trailing characters at line 1 column 5"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1e400]", "number out of range at line 1 column 6"},
    };
    for (const auto& [text, expected] : cases) {
        RecordedEvents events;
        auto e = read_json_events(text, events, 127);
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e->text(), expected) << text;
    }
}

}  // namespace
}  // namespace velorn
