// Received H.264: the bit reader, the SPS reader and rewriter, access units and the frame message.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/src/link/media/view_h264/access_unit.hpp"
#include "app/src/link/media/view_h264/bit_reader.hpp"
#include "app/src/link/media/view_h264/frame_message.hpp"
#include "app/src/link/media/view_h264/sps.hpp"

namespace h264_test {

using namespace velorn::app::link::media::view_h264;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes k_sc4 = {0, 0, 0, 1};
const Bytes k_sc3 = {0, 0, 1};
// x264, Constrained Baseline 1920x1080 coded as 1920x1088 with a bottom crop of 4, VUI with timing.
const Bytes k_sps_1080 = hex("6742c028d900780227e5c044000003000400000300f03c60c920");
// x264, High 1280x720, VUI with timing.
const Bytes k_sps_720 = hex("6764001facd9405005bb0110000003001000000303c0f1831960");
const Bytes k_pps = hex("68cb83cb20");
const Bytes k_idr = hex("65888400ffee");
const Bytes k_slice = hex("419a2211");

// Constrained Baseline 1280x720 without cropping and without VUI.
Bytes sps_without_vui(std::uint32_t width_mbs = 80, std::uint32_t height_mbs = 45, bool crop = false,
                      std::uint32_t crop_right = 0) {
    BitWriter w;
    w.write_bits(0x67, 8);
    w.write_bits(66, 8);
    w.write_bits(0xC0, 8);
    w.write_bits(31, 8);
    w.write_ue(0);  // sps id
    w.write_ue(0);  // log2_max_frame_num_minus4
    w.write_ue(2);  // poc type
    w.write_ue(1);  // max_num_ref_frames
    w.write_flag(false);
    w.write_ue(width_mbs - 1);
    w.write_ue(height_mbs - 1);
    w.write_flag(true);  // frame_mbs_only
    w.write_flag(true);  // direct_8x8
    w.write_flag(crop);
    if (crop) {
        w.write_ue(0);
        w.write_ue(crop_right);
        w.write_ue(0);
        w.write_ue(0);
    }
    w.write_flag(false);  // no VUI
    w.write_trailing_bits();
    return h264_escape_rbsp(w.bytes());
}

TEST(ViewH264Bits, ExpGolombAndBounds) {
    BitWriter w;
    for (std::uint32_t v : {0u, 1u, 2u, 7u, 255u, 65'535u, 0xFFFFFFFEu}) w.write_ue(v);
    BitReader r(w.bytes());
    for (std::uint32_t v : {0u, 1u, 2u, 7u, 255u, 65'535u, 0xFFFFFFFEu}) EXPECT_EQ(r.read_ue(), v);

    const Bytes zeros(8, 0);  // 64 zero bits: more than 31 leading zeros
    BitReader z(zeros);
    EXPECT_FALSE(z.read_ue());
    EXPECT_EQ(z.pos(), 0u);

    const Bytes one = {0x00, 0x01};  // 15 zeros then 1: the 15 value bits are missing
    BitReader short_code(one);
    EXPECT_FALSE(short_code.read_ue());
    BitReader bits(one);
    EXPECT_FALSE(bits.read_bits(17));
    EXPECT_EQ(bits.read_bits(16), 1u);
    EXPECT_FALSE(bits.read_flag());
    EXPECT_FALSE(bits.skip_bits(1));
}

TEST(ViewH264Sps, EscapingBothWays) {
    struct Case {
        const char* name;
        Bytes escaped;
        Bytes raw;
    };
    const Case cases[] = {
        {"zero zero three zero", {0, 0, 3, 0}, {0, 0, 0}},
        {"zero zero three one", {0x67, 0, 0, 3, 1}, {0x67, 0, 0, 1}},
        {"two escapes in a row", {0, 0, 3, 0, 0, 3, 3}, {0, 0, 0, 0, 3}},
        {"three after one zero stays", {1, 0, 3, 4}, {1, 0, 3, 4}},
        {"plain", {0x67, 0x42}, {0x67, 0x42}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h264_unescape_rbsp(c.escaped), c.raw) << c.name;
        EXPECT_EQ(h264_escape_rbsp(c.raw), c.escaped) << c.name;
    }
}

TEST(ViewH264Sps, SizesAndVui) {
    auto b1080 = h264_parse_sps(h264_unescape_rbsp(k_sps_1080));
    ASSERT_TRUE(b1080);
    EXPECT_EQ(b1080->width, 1920u);
    EXPECT_EQ(b1080->height, 1080u);
    EXPECT_EQ(b1080->profile_idc, 66);
    EXPECT_EQ(b1080->vui, VuiState::Present);

    auto h720 = h264_parse_sps(h264_unescape_rbsp(k_sps_720));
    ASSERT_TRUE(h720);
    EXPECT_EQ(h720->width, 1280u);
    EXPECT_EQ(h720->height, 720u);
    EXPECT_EQ(h720->profile_idc, 100);

    auto plain = h264_parse_sps(h264_unescape_rbsp(sps_without_vui()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->vui, VuiState::Absent);
    EXPECT_EQ(plain->width, 1280u);
    EXPECT_EQ(plain->max_num_ref_frames, 1u);
}

TEST(ViewH264Sps, BrokenSetsFail) {
    Bytes truncated = h264_unescape_rbsp(k_sps_720);
    Bytes huge = sps_without_vui();
    huge.resize(k_max_parameter_set_bytes + 1, 0x80);
    BitWriter bad_poc;
    for (std::uint32_t b : {0x67u, 66u, 0u, 31u}) bad_poc.write_bits(b, 8);
    bad_poc.write_ue(0);
    bad_poc.write_ue(0);
    bad_poc.write_ue(3);  // no such picture order count type
    bad_poc.write_trailing_bits();
    struct Case {
        const char* name;
        Bytes sps;
    };
    const Case cases[] = {
        {"three bytes", {0x67, 0x42, 0xC0}},
        {"cut inside the VUI", Bytes(truncated.begin(), truncated.begin() + 12)},
        {"header only and zeros", {0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"picture order count type 3", bad_poc.bytes()},
        {"cropping beyond the picture", h264_unescape_rbsp(sps_without_vui(2, 2, true, 40))},
        {"over the size limit", huge},
        {"wider than 16,384", h264_unescape_rbsp(sps_without_vui(1025, 8))},
        {"more macroblocks than any level has", h264_unescape_rbsp(sps_without_vui(1024, 137))},
    };
    for (const auto& c : cases) EXPECT_FALSE(h264_parse_sps(c.sps)) << c.name;
    EXPECT_TRUE(h264_parse_sps(h264_unescape_rbsp(sps_without_vui(512, 270)))) << "8192 x 4320";
}

// The fields after the copied part of a rewritten SPS.
void expect_restriction(const Bytes& rewritten, std::uint32_t refs) {
    const auto rbsp = h264_unescape_rbsp(rewritten);
    auto info = h264_parse_sps(rbsp);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vui, VuiState::Present);
    BitReader r(rbsp, info->bit_pos);
    EXPECT_EQ(r.read_flag(), true);  // bitstream_restriction_flag
    EXPECT_EQ(r.read_flag(), true);
    EXPECT_EQ(r.read_ue(), 2u);
    EXPECT_EQ(r.read_ue(), 1u);
    EXPECT_EQ(r.read_ue(), 16u);
    EXPECT_EQ(r.read_ue(), 16u);
    EXPECT_EQ(r.read_ue(), 0u);  // max_num_reorder_frames
    EXPECT_EQ(r.read_ue(), refs);
    EXPECT_EQ(r.read_flag(), true);  // stop bit
    EXPECT_LT(r.bits_left(), 8u);
}

TEST(ViewH264Sps, RewriteAddsOrReplacesTheRestriction) {
    const auto plain = sps_without_vui();
    const auto added = h264_rewrite_sps(plain);
    expect_restriction(added, 1);
    EXPECT_EQ(h264_parse_sps(h264_unescape_rbsp(added))->width, 1280u);

    // Timing information is kept: everything before the restriction is copied bit for bit.
    const auto rbsp = h264_unescape_rbsp(k_sps_720);
    const auto before = h264_parse_sps(rbsp);
    const auto replaced = h264_rewrite_sps(k_sps_720);
    expect_restriction(replaced, before->max_num_ref_frames);
    const auto out = h264_unescape_rbsp(replaced);
    BitReader a(rbsp), b(out);
    for (std::uint64_t i = 0; i < before->bit_pos; ++i) ASSERT_EQ(a.read_bits(1), b.read_bits(1)) << i;

    const Bytes garbage = {0x67, 0x42, 0xC0};
    EXPECT_EQ(h264_rewrite_sps(garbage), garbage);
}

TEST(ViewH264AccessUnit, SplittingTable) {
    struct Case {
        const char* name;
        Bytes sample;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"four and three byte codes", cat({k_sc4, {0x67, 1}, k_sc3, {0x68, 2}}), {{0x67, 1}, {0x68, 2}}},
        {"trailing zeros left out", cat({k_sc4, {0x65, 1, 0, 0}}), {{0x65, 1}}},
        {"no start code is one unit", {0x65, 0x88, 0x84}, {{0x65, 0x88, 0x84}}},
        {"empty sample", {}, {}},
        {"start code only", {0, 0, 1}, {}},
        {"truncated after a start code", cat({k_sc4, {0x65}, k_sc3}), {{0x65}}},
        {"zeros between units", cat({k_sc3, {0x09, 0x10}, {0, 0}, k_sc4, {0x41}}), {{0x09, 0x10}, {0x41}}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> units;
        for (auto u : h264_split_annexb(c.sample)) units.emplace_back(u.begin(), u.end());
        EXPECT_EQ(units, c.units) << c.name;
    }
}

TEST(ViewH264AccessUnit, KeyFrameCarriesTheConfiguration) {
    H264TrackState state;
    const auto first = h264_access_unit(state, cat({k_sc4, k_sps_1080, k_sc4, k_pps, k_sc3, k_idr}), false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key_frame);
    EXPECT_EQ(first->data, cat({{0, 0, 0, static_cast<std::uint8_t>(k_idr.size())}, k_idr}));
    ASSERT_TRUE(first->description);
    const auto& d = *first->description;
    const auto sps = h264_rewrite_sps(k_sps_1080);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 6), Bytes({0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1}));
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 8 + static_cast<long>(sps.size())), sps);
    EXPECT_EQ(d.size(), 11 + sps.size() + k_pps.size());
    EXPECT_TRUE(state.sps_info_valid);
    EXPECT_EQ(state.width, 1920u);
    EXPECT_EQ(state.height, 1080u);

    // Repeated parameter sets build nothing new: key frames still carry the record, others not.
    const auto* config_before = state.config ? state.config->data() : nullptr;
    const auto delta = h264_access_unit(state, cat({k_sc4, k_slice}), false);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->key_frame);
    EXPECT_FALSE(delta->description);
    const auto again = h264_access_unit(state, cat({k_sc4, k_sps_1080, k_sc4, k_pps, k_sc4, k_idr}), false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->description);
    EXPECT_EQ(state.config->data(), config_before);
    // The transport's hint makes a key frame of a unit without an IDR slice.
    EXPECT_TRUE(h264_access_unit(state, cat({k_sc4, k_slice}), true)->key_frame);

    // New parameter sets: the next frame carries the new record even when it is not a key frame.
    const auto changed = h264_access_unit(state, cat({k_sc4, k_sps_720, k_sc4, k_slice}), false);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->description);
    EXPECT_EQ(state.width, 1280u);
}

TEST(ViewH264AccessUnit, UnitsThatYieldNothing) {
    Bytes huge_sps = k_sps_1080;
    huge_sps.resize(k_max_parameter_set_bytes + 1, 0x80);
    Bytes garbage_sps = {0x67, 0x42, 0xC0, 0x28, 0x00, 0x00, 0x03, 0x00};
    struct Case {
        const char* name;
        Bytes sample;
    };
    const Case cases[] = {
        {"delimiter only", cat({k_sc4, {0x09, 0xF0}})},
        {"empty", {}},
        {"garbage SPS", cat({k_sc4, garbage_sps, k_sc4, k_pps, k_sc4, k_idr})},
        {"oversized SPS", cat({k_sc4, huge_sps, k_sc4, k_pps, k_sc4, k_idr})},
        {"oversized PPS", cat({k_sc4, k_sps_720, k_sc4, {0x68}, Bytes(k_max_parameter_set_bytes + 1, 0x55), k_sc4, k_idr})},
        {"truncated SPS", cat({k_sc4, Bytes(k_sps_720.begin(), k_sps_720.begin() + 10), k_sc4, k_pps, k_sc4, k_idr})},
    };
    for (const auto& c : cases) {
        // A track that already shows pictures keeps its parameter sets through a broken unit.
        H264TrackState state;
        ASSERT_TRUE(h264_access_unit(state, cat({k_sc4, k_sps_1080, k_sc4, k_pps, k_sc4, k_idr}), false));
        EXPECT_FALSE(h264_access_unit(state, c.sample, false)) << c.name;
        EXPECT_EQ(state.sps, k_sps_1080) << c.name;
        EXPECT_EQ(state.width, 1920u) << c.name;
    }
    H264TrackState fresh;
    EXPECT_FALSE(h264_access_unit(fresh, cat({k_sc4, k_idr}), true)) << "no parameter sets yet";
    EXPECT_FALSE(h264_access_unit(fresh, cat({k_sc4, k_sps_1080, k_sc4, k_pps}), true)) << "no picture";
    EXPECT_TRUE(h264_access_unit(fresh, cat({k_sc4, k_idr}), false)) << "parameter sets from before";
}

TEST(ViewH264FrameMessage, Layout) {
    H264Frame frame;
    frame.data = {0, 0, 0, 2, 0x65, 0x88};
    frame.description = Bytes{1, 2, 3};
    frame.key_frame = true;
    const auto msg = view_frame_message("A", frame, 1920, 70'000, 0x0102030405060708ull);
    const Bytes expected = {1, 3, 0, 1, 'A', 0x80, 0x07, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 1, 2, 3,
                            0, 0, 0, 2, 0x65, 0x88};
    EXPECT_EQ(msg, expected);

    frame.description.reset();
    frame.key_frame = false;
    const std::string long_id(300, 'm');
    const auto cut = view_frame_message(long_id, frame, 0, 0, 5);
    EXPECT_EQ(cut[1], 0);
    EXPECT_EQ(cut[3], 255);
    EXPECT_EQ(cut.size(), 18 + 255 + frame.data.size());
    // Timestamps are the caller's, going back included.
    EXPECT_EQ(view_frame_message("A", frame, 0, 0, 1)[9], 1);
}

// The converted frames of a real stream, turned back into a byte stream from the configuration
// record, decode with ffmpeg's decoder at the right size.
TEST(ViewH264AccessUnit, RealDecoderTakesTheRewrittenStream) {
    if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    std::ifstream in(std::filesystem::path(VELORN_SOURCE_DIR) / "tests/link/view/data/high_100x60.h264",
                     std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stream.empty());

    // One access unit per picture: split before each slice that follows a slice or starts the stream.
    H264TrackState state;
    Bytes annexb;
    std::size_t frames = 0;
    std::size_t begin = 0;
    const auto units = h264_split_annexb(stream);
    auto flush = [&](std::size_t end) {
        Bytes sample;
        for (std::size_t k = begin; k < end; ++k) sample = cat({sample, k_sc4, Bytes(units[k].begin(), units[k].end())});
        auto frame = h264_access_unit(state, sample, false);
        ASSERT_TRUE(frame);
        ++frames;
        if (frame->description) {
            const auto& d = *frame->description;
            const std::size_t sps_len = (d[6] << 8) | d[7];
            annexb = cat({annexb, k_sc4, Bytes(d.begin() + 8, d.begin() + 8 + static_cast<long>(sps_len)), k_sc4,
                          Bytes(d.begin() + 11 + static_cast<long>(sps_len), d.end())});
        }
        for (std::size_t at = 0; at < frame->data.size();) {
            const std::size_t len = (std::size_t{frame->data[at]} << 24) | (frame->data[at + 1] << 16) |
                                    (frame->data[at + 2] << 8) | frame->data[at + 3];
            annexb = cat({annexb, k_sc4, Bytes(frame->data.begin() + static_cast<long>(at + 4),
                                               frame->data.begin() + static_cast<long>(at + 4 + len))});
            at += 4 + len;
        }
    };
    for (std::size_t k = 0; k < units.size(); ++k) {
        const auto type = units[k][0] & 0x1F;
        if (type == 1 || type == 5) {
            flush(k + 1);
            begin = k + 1;
        }
    }
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(state.width, 100u);
    EXPECT_EQ(state.height, 60u);

    const auto path = std::filesystem::temp_directory_path() / ("view_h264_" + std::to_string(::getpid()) + ".h264");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexb.data()), static_cast<long>(annexb.size()));
    const std::string cmd = "/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=width,height,nb_read_frames -of csv=p=0 '" + path.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "100,60,3\n");
}

}  // namespace h264_test
