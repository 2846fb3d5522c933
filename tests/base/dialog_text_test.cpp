#include "core/src/base/dialog_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dialog_text_test {

using velorn::dialog_text;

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

}  // namespace dialog_text_test
