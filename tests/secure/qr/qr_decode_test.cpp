#include "core/src/qr/qr_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/src/qr/picture.hpp"
#include "tests/secure/qr/picture_writer.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::core::qr {
namespace {

using test::Grey;
using Writer = std::function<std::vector<std::uint8_t>(const Grey&)>;

struct Format {
    const char* name;
    Writer write;
};

const std::vector<Format>& formats() {
    static const std::vector<Format> f = {{"png", test::write_png},
                                          {"jpeg", test::write_jpeg},
                                          {"webp", test::write_webp},
                                          {"bmp", test::write_bmp}};
    return f;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = v >> 24;
    p[1] = (v >> 16) & 0xFF;
    p[2] = (v >> 8) & 0xFF;
    p[3] = v & 0xFF;
}

// A small real file whose header is changed to claim 10,000 × 10,000 pixels (or more): its pixel data
// would not decode to that size, so a refusal for size shows the pixels were never decoded.
std::vector<std::uint8_t> claiming_huge(const char* format) {
    const Grey small = test::blank(16, 16);
    const std::string f = format;
    if (f == "png") {
        auto v = test::write_png(small);
        put_be32(&v[16], 10000);  // IHDR width, height
        put_be32(&v[20], 10000);
        put_be32(&v[29], crc32(&v[12], 17));
        return v;
    }
    if (f == "jpeg") {
        auto v = test::write_jpeg(small);
        for (std::size_t i = 2; i + 8 < v.size(); ++i) {
            if (v[i] == 0xFF && v[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
                v[i + 5] = 10000 >> 8;
                v[i + 6] = 10000 & 0xFF;
                v[i + 7] = 10000 >> 8;
                v[i + 8] = 10000 & 0xFF;
                return v;
            }
        }
        throw std::runtime_error("no SOF0");
    }
    if (f == "webp") {
        auto v = test::write_webp(small);  // lossless: 14-bit width-1 and height-1 after the 0x2f signature
        v[21] = v[22] = v[23] = 0xFF;
        v[24] = static_cast<std::uint8_t>((v[24] & 0xF0) | 0x0F);
        return v;
    }
    auto v = test::write_bmp(small);
    for (int at : {18, 22}) {
        v[at] = 10000 & 0xFF;
        v[at + 1] = 10000 >> 8;
    }
    return v;
}

std::string b64(const std::vector<std::uint8_t>& v) { return test::to_base64(v); }

TEST(QrDecode, ReadsACodeInEveryFormat) {
    const std::string text = "velorn://pair?code=123-İş";
    const Grey picture = test::qr_picture(text);
    for (const auto& f : formats()) {
        auto got = qr_decode_base64(b64(f.write(picture)));
        ASSERT_TRUE(got) << f.name << ": " << got.error().text();
        EXPECT_EQ(*got, std::vector<std::string>{text}) << f.name;
    }
}

TEST(QrDecode, ReadsTwoCodesAndLeavesOutOneThatIsNotUtf8) {
    const Grey two = test::side_by_side(test::qr_picture("first"), test::qr_picture("second"));
    auto got = qr_decode_base64(b64(test::write_png(two))).value();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

    const std::string not_utf8 = "\xff\xfe\x80 bytes";
    const Grey mixed = test::side_by_side(test::qr_picture(not_utf8), test::qr_picture("ok"));
    EXPECT_EQ(qr_decode_base64(b64(test::write_png(mixed))).value(), std::vector<std::string>{"ok"});
    EXPECT_EQ(qr_decode_base64(b64(test::write_png(test::qr_picture(not_utf8)))).error().text(),
              k_err_no_code);
}

TEST(QrDecode, PicturesWithoutAReadableCode) {
    EXPECT_EQ(qr_decode_base64(b64(test::write_png(test::blank(200, 200)))).error().text(), k_err_no_code);
    Grey damaged = test::qr_picture("will not survive");
    // White over the middle half of the picture.
    for (std::uint32_t y = damaged.height / 4; y < damaged.height * 3 / 4; ++y)
        for (std::uint32_t x = 0; x < damaged.width; ++x)
            damaged.pixels[std::size_t{y} * damaged.width + x] = 255;
    EXPECT_EQ(qr_decode_base64(b64(test::write_png(damaged))).error().text(), k_err_no_code);
}

TEST(QrDecode, OversizedPicturesAreRefusedFromTheirHeader) {
    for (const auto& f : formats()) {
        auto got = qr_decode_base64(b64(claiming_huge(f.name)));
        ASSERT_FALSE(got) << f.name;
        EXPECT_EQ(got.error().text(), k_err_too_large) << f.name;
    }
}

TEST(QrDecode, OtherFormatsAreUnreadable) {
    const std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)";
    for (const std::string& file : {gif, svg}) {
        auto got = qr_decode_base64(b64(std::vector<std::uint8_t>(file.begin(), file.end())));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with(k_err_unreadable_prefix)) << got.error().text();
        EXPECT_GT(got.error().text().size(), k_err_unreadable_prefix.size());
    }
    auto broken = test::write_png(test::qr_picture("x"));
    broken.resize(broken.size() / 2);
    EXPECT_TRUE(qr_decode_base64(b64(broken)).error().text().starts_with(k_err_unreadable_prefix));
}

// Every scan of a progressive JPEG is a pass over the whole picture: one of thousands is refused.
TEST(QrDecode, ProgressiveJpegsOfEndlessScansAreRefused) {
    const Grey code = test::qr_picture("scans");
    EXPECT_EQ(qr_decode_base64(b64(test::write_progressive_jpeg(code, 0))).value(), std::vector<std::string>{"scans"});
    auto many = decode_grey_picture(test::write_progressive_jpeg(code, 3000));
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().text().starts_with(k_err_unreadable_prefix)) << many.error().text();
}

TEST(QrDecode, Base64IsReadStrictlyAfterTrimming) {
    const std::string good = b64(test::write_png(test::qr_picture("trim")));
    EXPECT_TRUE(qr_decode_base64(" " + good + "\r\n"));
    EXPECT_TRUE(qr_decode_base64("\u00a0" + good));
    for (const std::string& bad :
         {good.substr(0, 20) + "\n" + good.substr(20), "data:image/png;base64," + good,
          good.substr(0, good.size() - 1), std::string("###")}) {
        EXPECT_EQ(qr_decode_base64(bad).error().text(), k_err_not_base64);
    }
}

TEST(QrDecode, TheFileMayHoldTwentyMebibytes) {
    // Sizes whose base64 ends in each padding form, either side of the limit.
    const struct {
        std::size_t size;
        bool fits;
    } cases[] = {{k_max_file_bytes - 1, true},
                 {k_max_file_bytes, true},
                 {k_max_file_bytes + 1, false},
                 {k_max_file_bytes + 2, false}};
    for (const auto& c : cases) {
        const std::string text = " " + b64(std::vector<std::uint8_t>(c.size, 0)) + "\n";
        const std::string error = qr_decode_base64(text).error().text();
        if (c.fits)
            EXPECT_TRUE(error.starts_with(k_err_unreadable_prefix)) << c.size << ": " << error;
        else
            EXPECT_EQ(error, k_err_too_large) << c.size;
    }
}

TEST(QrDecode, AnOversizedTextIsRefusedBeforeItIsDecoded) {
    // Not base64 only at its very end: refused for its size, so nothing of it was decoded.
    std::string text = b64(std::vector<std::uint8_t>(k_max_file_bytes + 3, 0));
    text.back() = '!';
    EXPECT_EQ(qr_decode_base64(text).error().text(), k_err_too_large);
}

TEST(QrCommand, AnswersAnArrayOfTexts) {
    test::AppHarness h;
    const std::string body = R"({"imageBase64":")" + b64(test::write_jpeg(test::qr_picture("cmd"))) + "\"}";
    auto a = h.call("qr_decode", body);
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, R"(["cmd"])");
    auto none = h.call("qr_decode", R"({"imageBase64":"AAAA"})");
    EXPECT_FALSE(none.resolved);
    EXPECT_EQ(none.json.find("görsel okunamadı: "), 1u) << none.json;
    EXPECT_FALSE(h.call("qr_decode", R"({})").resolved);
}

}  // namespace
}  // namespace velorn::core::qr
