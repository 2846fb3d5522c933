// BGRA to NV12: the BT.709 limited-range values of pure colours, the flooring of negative chroma sums,
// every instruction-set form against the formulas, odd sizes and padded strides converted in bands
// against the formulas, inputs that write nothing, and several pictures converted at once on the
// shared band pool.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "app/src/link/media/screen/band_pool.hpp"
#include "app/src/link/media/screen/nv12_convert.hpp"

namespace velorn::app::link::media::screen {
namespace nv12_convert_test {

struct Bgra {
    std::vector<std::uint8_t> bytes;
    std::size_t stride;
};

Bgra noise_picture(std::uint32_t h, std::size_t stride, unsigned seed) {
    Bgra p{std::vector<std::uint8_t>(stride * h), stride};
    std::mt19937 rng(seed);
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
    return p;
}

// The whole picture as one band on the calling thread, in the widest form or the one given.
std::vector<std::uint8_t> one_band(const Bgra& p, std::uint32_t width, std::uint32_t height) {
    const std::size_t w = width & ~1u, h = height & ~1u;
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    nv12_rows_convert(p.bytes.data(), p.stride, out.data(), out.data() + w * h, h / 2, 0, w);
    return out;
}

std::vector<std::uint8_t> one_band(const Bgra& p, std::uint32_t width, std::uint32_t height, Nv12Simd form) {
    const std::size_t w = width & ~1u, h = height & ~1u;
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    nv12_rows_convert(p.bytes.data(), p.stride, out.data(), out.data() + w * h, h / 2, 0, w, form);
    return out;
}

TEST(Nv12Convert, PureColoursAnyAlpha) {
    struct Case {
        const char* what;
        std::uint8_t r, g, b;
        int y, cb, cr;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 172, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},       {"grey 128", 128, 128, 128, 126, 128, 128},
    };
    BandPool pool(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bgra p{std::vector<std::uint8_t>(4 * 4 * 4), 16};
        for (std::size_t i = 0; i < 16; ++i) {
            p.bytes[i * 4] = c.b;
            p.bytes[i * 4 + 1] = c.g;
            p.bytes[i * 4 + 2] = c.r;
            p.bytes[i * 4 + 3] = static_cast<std::uint8_t>(i * 17);  // never read
        }
        std::vector<std::uint8_t> out(nv12_size(4, 4), 0);
        bgra_to_nv12(p.bytes, p.stride, 4, 4, out, pool);
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.y) << "luma " << i;
        for (std::size_t i = 16; i < 24; i += 2) {
            EXPECT_EQ(out[i], c.cb);
            EXPECT_EQ(out[i + 1], c.cr);
        }
    }
}

TEST(Nv12Convert, ChromaOfTheBlockAverageFloorsNegativeSums) {
    // Red over black: averages (128, 0, 0); Cb's sum -3200 floors to -13, not -12.
    const std::vector<std::uint8_t> bgra = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> out(6);
    BandPool pool(1);
    bgra_to_nv12(bgra, 8, 2, 2, out, pool);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{63, 63, 16, 16, 115, 184}));
}

// The formulas pixel by pixel, written out apart from the converter.
std::vector<std::uint8_t> by_formula(const Bgra& p, std::uint32_t width, std::uint32_t height) {
    const std::size_t w = width & ~1u, h = height & ~1u;
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    const auto at = [&](std::size_t x, std::size_t y, int c) { return int{p.bytes[y * p.stride + 4 * x + static_cast<std::size_t>(c)]}; };
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            out[y * w + x] = static_cast<std::uint8_t>(((47 * at(x, y, 2) + 157 * at(x, y, 1) + 16 * at(x, y, 0) + 128) >> 8) + 16);
    for (std::size_t y = 0; y < h; y += 2)
        for (std::size_t x = 0; x < w; x += 2) {
            int mean[3];
            for (int c = 0; c < 3; ++c) mean[c] = (at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c) + 2) >> 2;
            std::uint8_t* uv = &out[w * h + (y / 2) * w + x];
            uv[0] = static_cast<std::uint8_t>(((-26 * mean[2] - 86 * mean[1] + 112 * mean[0] + 128) >> 8) + 128);
            uv[1] = static_cast<std::uint8_t>(((112 * mean[2] - 102 * mean[1] - 10 * mean[0] + 128) >> 8) + 128);
        }
    return out;
}

// Noise, the extremes of every channel and their mixes, at widths around the 16 and 32 columns
// converted at once, so that every form this processor runs (and the column-by-column rest) meets
// every value; the widest form is the one pictures take.
TEST(Nv12Convert, EveryWidthMatchesTheFormulas) {
    const std::uint8_t extremes[] = {0, 1, 127, 128, 254, 255};
    const auto forms = nv12_simd_forms();
    ASSERT_EQ(forms.front(), Nv12Simd::none);
    for (std::uint32_t width : {2u, 4u, 14u, 16u, 18u, 30u, 32u, 34u, 46u, 62u, 64u, 66u, 98u, 1922u}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        for (unsigned seed = 0; seed < 3; ++seed) {
            auto p = noise_picture(6, std::size_t{width} * 4 + 4, width * 7 + seed);
            if (seed == 1)
                for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = extremes[(i * 7 + i / 5) % 6];
            if (seed == 2)
                for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = (i / 4) % 2 ? 255 : 0;
            const auto want = by_formula(p, width, 6);
            for (const Nv12Simd form : forms)
                EXPECT_EQ(one_band(p, width, 6, form), want) << "picture " << seed << " form " << static_cast<int>(form);
            EXPECT_EQ(one_band(p, width, 6), want) << "picture " << seed;
        }
    }
}

TEST(Nv12Convert, OddSizesAndStridesConvertInBands) {
    struct Case {
        std::uint32_t w, h;
        std::size_t pad;  // bytes after each row
    } cases[] = {{1921, 1081, 0}, {1920, 1080, 64}, {1922, 1080, 3}, {641, 481, 12}, {640, 480, 0}, {639, 480, 4}, {3, 3, 0}, {2, 2, 0}};
    BandPool pool(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
        const auto p = noise_picture(c.h, std::size_t{c.w} * 4 + c.pad, c.w ^ c.h);
        std::vector<std::uint8_t> out(nv12_size(c.w, c.h), 0xaa);
        bgra_to_nv12(p.bytes, p.stride, c.w, c.h, out, pool);
        EXPECT_EQ(out, by_formula(p, c.w, c.h));
    }
    EXPECT_EQ(nv12_size(1921, 1081), std::size_t{1920} * 1080 * 3 / 2);
}

TEST(Nv12Convert, InputsThatDoNotFitWriteNothing) {
    BandPool pool(2);
    const auto p = noise_picture(8, 32, 7);
    struct Case {
        const char* what;
        std::uint32_t w, h;
        std::size_t src_len, dst_len;
    } cases[] = {
        {"1 x 1", 1, 1, 256, 96},
        {"2 x 1", 2, 1, 256, 96},
        {"destination a byte short", 8, 8, 256, 95},
        {"source a byte short", 8, 8, 32 * 7 + 31, 96},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.dst_len, 0xaa);
        bgra_to_nv12(std::span(p.bytes).first(c.src_len), 32, c.w, c.h, out, pool);
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.dst_len, 0xaa)) << c.what;
    }
}

TEST(Nv12Bands, CountAndCuts) {
    EXPECT_EQ(nv12_band_count(639, 480, 8), 1u);  // 638 x 480 = 306,240 pixels
    EXPECT_EQ(nv12_band_count(640, 480, 8), 8u);
    EXPECT_EQ(nv12_band_count(641, 481, 6), 6u);
    EXPECT_EQ(nv12_band_count(1920, 1080, 1), 1u);
    const auto bands = nv12_bands(540, 8);
    ASSERT_EQ(bands.size(), 8u);
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(bands[k], (std::pair<std::size_t, std::size_t>{k * 68, 68}));
    EXPECT_EQ(bands[7], (std::pair<std::size_t, std::size_t>{476, 64}));
    EXPECT_EQ(nv12_bands(3, 8).size(), 3u);  // never an empty band
}

TEST(Nv12Bands, PicturesOfSeveralCapturesShareThePool) {
    BandPool& pool = nv12_band_pool();
    EXPECT_GE(pool.threads(), 1u);
    EXPECT_LE(pool.threads(), 8u);
    std::vector<std::thread> captures;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        captures.emplace_back([&, t] {
            const auto p = noise_picture(720, 1280 * 4, static_cast<unsigned>(t));
            const auto want = one_band(p, 1280, 720);
            std::vector<std::uint8_t> out(want.size());
            for (int round = 0; round < 20; ++round) {
                std::fill(out.begin(), out.end(), 0);
                bgra_to_nv12(p.bytes, p.stride, 1280, 720, out, pool);
                mismatches[t] += out != want;
            }
        });
    for (auto& c : captures) c.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace nv12_convert_test
}  // namespace velorn::app::link::media::screen
