#include "core/src/base/dialog_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/memory_limit.hpp"

namespace dialog_text_test {

using velorn::dialog_text;
using velorn::dialog_text_cut;

TEST(DialogText, WhatWouldNotShowAsItselfIsWrittenAsItsCode) {
    struct Case {
        std::string text;
        bool lines;
        std::string shown;
    };
    const Case cases[] = {
        {std::string("ls\0; rm -rf ~", 13), true, "ls<U+0000>; rm -rf ~"},
        {"echo \u202Egnp.exe", true, "echo <U+202E>gnp.exe"},
        {"a\u2066b\u2069c\u200Fd\u061Ce", false, "a<U+2066>b<U+2069>c<U+200F>d<U+061C>e"},
        {"r\u200Bm\u00AD-rf\uFEFF", false, "r<U+200B>m<U+00AD>-rf<U+FEFF>"},
        {"a\u2028b\u2029c", true, "a<U+2028>b<U+2029>c"},
        {"DEL tmp\u1680users\u00A0x\u3000y", false, "DEL tmp<U+1680>users<U+00A0>x<U+3000>y"},
        {"a\rb\x1b[2Kc\x7f\u0085", true, "a<U+000D>b<U+001B>[2Kc<U+007F><U+0085>"},
        {"SELECT 1\n  FROM t\twhere", true, "SELECT 1\n  FROM t\twhere"},
        {"/tmp/x\nConnection: staging", false, "/tmp/x<U+000A>Connection: staging"},
        {"tag\U000E0041", false, "tag<U+E0041>"},
        {"\u3164\uFFA0\u115F\u1160Desk", false, "<U+3164><U+FFA0><U+115F><U+1160>Desk"},
        {"a\u034F\u17B4\u180B\uFFF0\U0001BCA0\U0001D173\U000E007F\U000E01F0b", false,
         "a<U+034F><U+17B4><U+180B><U+FFF0><U+1BCA0><U+1D173><U+E007F><U+E01F0>b"},
        // Variation selectors pick the glyph of the character before them (a name's own form of a kanji).
        {"\u845B\U000E0100\u8FBB\U000E01EF \u263A\uFE0F", false, "\u845B\U000E0100\u8FBB\U000E01EF \u263A\uFE0F"},
        {"caf\xc3\xa9 \xff!", false, "caf\xc3\xa9 \xef\xbf\xbd!"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialog_text(c.text, c.lines), c.shown) << c.text;
}

// Cut as shown: a code counts as its characters and is never split, "…" marks a cut, and what is
// typed to look like a code counts as one too.
TEST(DialogText, ACutCountsWhatIsShown) {
    struct Case {
        std::string text;
        std::size_t chars;
        std::string shown;
    };
    const std::string zwsp = "\u200B";
    const Case cases[] = {
        {"ayse", 4, "ayse"},
        {"ayse!", 4, "ayse\u2026"},
        {"ab" + zwsp + "cd", 10, "ab<U+200B>\u2026"},
        {"ab" + zwsp, 10, "ab<U+200B>"},
        {"ab" + zwsp + zwsp, 10, "ab<U+200B>\u2026"},
        {"\u00e7\u00e7\u00e7\u00e7\u00e7", 3, "\u00e7\u00e7\u00e7\u2026"},
        {"ab\xFF\xFE" "cd", 4, "ab\uFFFD\uFFFD\u2026"},
        {"abcdefgh<U+0041>ij", 10, "abcdefgh\u2026"},
        {"abcdefgh<U+0041>ij", 16, "abcdefgh<U+0041>\u2026"},
        {"abcdefgh<U+0041>ij", 18, "abcdefgh<U+0041>ij"},
        {"a\nb", 2, "a\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialog_text_cut(c.text, c.chars), c.shown) << c.text << " " << c.chars;
}

// A name of any size is read only as far as its cut: 64 MiB of invisible characters (half a gigabyte
// written out as codes) are cut in a child that may not take even the text again.
TEST(DialogText, ACutReadsNoFurtherThanItShows) {
    std::string huge;
    huge.reserve(std::size_t{64} << 20);
    while (huge.size() + 3 <= (std::size_t{64} << 20)) huge += "\u200B";
    const int status = velorn::test::run_with_memory_limit(std::size_t{16} << 20, [&huge] {
        const std::string shown = dialog_text_cut(huge, 80);
        std::string expected;
        for (int i = 0; i < 10; ++i) expected += "<U+200B>";
        return shown == expected + "\u2026" ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (status == velorn::test::k_memory_limit_threw ? "ran out of memory" : "wrong text");
}

}  // namespace dialog_text_test
