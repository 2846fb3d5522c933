// The strict base64 and the UTF-8 and white-space helpers the secret store, the vaults and the Secure
// Area share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/secret_store/base64.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::core::secret_store {
namespace {

TEST(SecretStoreText, Base64IsStrict) {
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
    EXPECT_EQ(b64_encode(bytes), "+/8B");
    EXPECT_EQ(b64_encode(bytes, B64::UrlNoPadding), "-_8B");
    EXPECT_EQ(b64_decode("+/8B"), bytes);
    EXPECT_EQ(b64_decode("-_8B", B64::UrlNoPadding), bytes);
    for (const char* bad : {"+/8", "+/8B=", " +/8B", "+/8B\n", "-_8B", "AB==", "QR=="}) {
        EXPECT_FALSE(b64_decode(bad)) << bad;  // fill, white space, wrong alphabet, spare bits
    }
    EXPECT_FALSE(b64_decode("+/8B", B64::UrlNoPadding));
}

TEST(SecretStoreText, PublicBase64MatchesTheStrictForm) {
    // Short tails of every length and bodies around the encoder's internal piece of 192 KiB.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 196607u, 196608u, 196609u, 600001u}) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        const std::string text = b64_encode_public(bytes);
        EXPECT_EQ(text, b64_encode(bytes)) << n;
        EXPECT_EQ(b64_decode(text), bytes) << n;
        EXPECT_EQ(b64_decode_public(text), bytes) << n;
    }
}

// The table decoder takes and refuses exactly what the strict one does.
TEST(SecretStoreText, PublicBase64DecodesAsStrictly) {
    const std::vector<std::string> cases = {"", "+/8B", "AA==", "AAA=", "AQ==", "AAE=", "+/8", "+/8B=", " +/8B", "+/8B\n",
                                            "\t+/8B", "+/ 8B", "-_8B", "AB==", "QR==", "AAB=", "A===", "====", "AA=A",
                                            "=AAA", "AAAA====", "AAA=AAAA", "AA-A", std::string("AA\0A", 4)};
    for (const auto& text : cases) EXPECT_EQ(b64_decode_public(text), b64_decode(text)) << text;
    // White space where the decoder's blocks meet: four blanks would make a block of whole groups.
    const std::string good = b64_encode(std::vector<std::uint8_t>(3 * 65536 * 2, 7));
    for (std::size_t at : {262140u, 262144u}) {
        std::string spaced = good;
        spaced.replace(at, 4, "    ");
        EXPECT_FALSE(b64_decode_public(spaced)) << at;
        EXPECT_FALSE(b64_decode(spaced)) << at;
    }
}

TEST(SecretStoreText, Utf8AndTrimming) {
    struct Case {
        std::string text;
        bool utf8;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"a\u00e7", true, "a\u00e7"},
        {"\u00a0\t x y\u3000\n", true, "x y"},
        {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085", true, ""},
        {"\u200bx", true, "\u200bx"},          // zero width space is not white space
        {"\xc1\x81", false, "\xc1\x81"},        // over-long
        {"\xed\xa0\x80", false, "\xed\xa0\x80"},  // surrogate
        {"x \xe3\x80", false, "x \xe3\x80"},    // cut short
        {" \xff ", false, "\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.utf8) << c.text;
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace velorn::core::secret_store
