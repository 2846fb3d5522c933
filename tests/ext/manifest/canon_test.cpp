#include "core/src/ext/canon.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/support/child_process.hpp"

namespace velorn::core::ext {
namespace canon_test {

using OJson = nlohmann::ordered_json;

std::string canon_or_error(const OJson& v) {
    auto r = canonical_json_bytes(v);
    return r ? *r : r.error().text();
}

TEST(CanonicalJson, Cases) {
    struct Case {
        OJson value;
        std::string expected;
    };
    const Case cases[] = {
        {OJson::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
        {OJson::parse(R"({"b":0,"a":0,"B":0,"ab":0})"), R"({"B":0,"a":0,"ab":0,"b":0})"},
        {OJson::parse("{\"\xEF\xAC\x81\":1,\"\xF0\x9F\x98\x80\":2}"),
         "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\x81\":1}"},
        {OJson::parse("[0,-1,18446744073709551615,-9223372036854775808]"),
         "[0,-1,18446744073709551615,-9223372036854775808]"},
        {OJson::parse(R"(["\t\n\u0001\u001f\b\f\r\"\\/\u007f\u2028\u2029é"])"),
         "[\"\\t\\n\\u0001\\u001f\\b\\f\\r\\\"\\\\/\x7f\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\"]"},
        {OJson::parse("[{}]"), "[{}]"},
        {OJson::parse("[[],{},\"\"]"), "[[],{},\"\"]"},
        {OJson::parse(" { \"z\" : { \"y\" : [ 1 , 2 ] } } "), R"({"z":{"y":[1,2]}})"},
        {OJson::parse("1.0"), "kanonik JSON: tam sayı olmayan sayı 1.0"},
        {OJson::parse("[[[{\"a\":0.5}]]]"), "kanonik JSON: tam sayı olmayan sayı 0.5"},
        {OJson::parse("{\"a\":1e3}"), "kanonik JSON: tam sayı olmayan sayı 1000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(canon_or_error(c.value), c.expected) << c.value.dump();
    // The unordered form gives the same bytes.
    EXPECT_EQ(*canonical_json_bytes(nlohmann::json::parse(R"({"b":1,"a":{"d":[],"c":"x"}})")),
              R"({"a":{"c":"x","d":[]},"b":1})");
}

TEST(CanonicalJson, FailureKeepsWhatWasWritten) {
    std::string out = "prefix";
    auto r = ext_canon_value(OJson::parse(R"({"a":1,"b":2.5})"), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, R"(prefix{"a":1,"b":)");
    EXPECT_EQ(release_record_read_error("missing field `id`").text(), "yayın kaydı: missing field `id`");
}

TEST(CanonicalJson, DeepValueIsWrittenWithoutRecursion) {
    OJson v = 1;
    for (int i = 0; i < 200000; ++i) v = OJson::array({std::move(v)});
    const auto out = canonical_json_bytes(v);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 400001u);
    // nlohmann's destructor is iterative, so `v` goes away without deep recursion too.
}

// Values with keys across the UTF-16 boundary cases, control characters and integers at their limits.
OJson random_value(std::mt19937& rng, int depth) {
    static const char* const pieces[] = {"a",
                                         "B",
                                         "z",
                                         "\x01",
                                         "\x1f",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\x7f",
                                         "\xC3\xA9",
                                         "\xE2\x80\xA8",
                                         "\xEE\x80\x80",
                                         "\xEF\xAC\x81",
                                         "\xEF\xBF\xBD",
                                         "\xF0\x9F\x98\x80",
                                         "\xF0\x90\x80\x80",
                                         "\xF4\x8F\xBF\xBF",
                                         "\n",
                                         " "};
    auto text = [&] {
        std::string s;
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
        return s;
    };
    const unsigned kind = depth > 3 ? rng() % 4 : rng() % 6;
    switch (kind) {
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2: {
            static const OJson ints[] = {0, -1, 1, INT64_MIN, INT64_MAX, UINT64_MAX, 4294967296, -4294967296};
            return ints[rng() % std::size(ints)];
        }
        case 3:
            return text();
        case 4: {
            OJson a = OJson::array();
            for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            OJson o = OJson::object();
            for (unsigned i = rng() % 5; i > 0; --i) o[text()] = random_value(rng, depth + 1);
            return o;
        }
    }
}

// An independent writer: keys ordered by their UTF-16 big-endian bytes, the escape table written out.
constexpr const char* k_python_canon = R"(
import json, sys
ESC = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}
def s(t):
    return '"' + ''.join(ESC.get(c) or ('\\u%04x' % ord(c) if ord(c) < 0x20 else c) for c in t) + '"'
def canon(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, int): return str(v)
    if isinstance(v, str): return s(v)
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    return '{' + ','.join(s(k) + ':' + canon(v[k]) for k in sorted(v, key=lambda k: k.encode('utf-16-be'))) + '}'
for v in json.loads(sys.argv[1]):
    print(canon(v).encode('utf-8').hex(), flush=True)
)";

std::string to_hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(CanonicalJson, MatchesAnIndependentWriter) {
    std::mt19937 rng(20261218);
    OJson values = OJson::array();
    values.push_back(
        OJson::parse("{\"\xEF\xAC\x81\":1,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":3,\"\xED\x9F\xBF\":4}"));
    for (int i = 0; i < 300; ++i) values.push_back(random_value(rng, 0));
    auto python = test::ChildProcess::spawn({"/usr/bin/python3", "-c", k_python_canon, values.dump()});
    ASSERT_TRUE(python) << python.error().text();
    for (const auto& v : values) {
        auto line = (*python)->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << line.error().text();
        EXPECT_EQ(to_hex(canon_or_error(v)), *line) << v.dump();
    }
}

}  // namespace canon_test
}  // namespace velorn::core::ext
