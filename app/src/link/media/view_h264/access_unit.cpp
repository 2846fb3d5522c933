#include "app/src/link/media/view_h264/access_unit.hpp"

#include <algorithm>

#include "app/src/link/media/view_h264/sps.hpp"

namespace velorn::app::link::media::view_h264 {
namespace {

constexpr std::uint8_t k_nal_idr = 5;
constexpr std::uint8_t k_nal_sps = 7;
constexpr std::uint8_t k_nal_pps = 8;
constexpr std::uint8_t k_nal_aud = 9;

void put_u32_be(std::vector<std::uint8_t>& out, std::size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u16_be(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

bool same_bytes(const std::optional<std::vector<std::uint8_t>>& stored, std::span<const std::uint8_t> unit) {
    return stored && std::ranges::equal(*stored, unit);
}

void build_config(H264TrackState& state) {
    const auto sps = h264_rewrite_sps(*state.sps);
    const auto& pps = *state.pps;
    if (sps.size() < 4 || sps.size() > 65'535 || pps.empty() || pps.size() > 65'535) return;
    std::vector<std::uint8_t> config;
    config.reserve(11 + sps.size() + pps.size());
    config.insert(config.end(), {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1});
    put_u16_be(config, sps.size());
    config.insert(config.end(), sps.begin(), sps.end());
    config.push_back(0x01);
    put_u16_be(config, pps.size());
    config.insert(config.end(), pps.begin(), pps.end());
    state.config = std::move(config);
    state.config_changed = true;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> h264_split_annexb(std::span<const std::uint8_t> sample) {
    std::vector<std::span<const std::uint8_t>> units;
    // (start of the unit's bytes, start of its start code)
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (std::size_t i = 0; i + 2 < sample.size();) {
        if (sample[i] == 0 && sample[i + 1] == 0 && sample[i + 2] == 1) {
            const std::size_t code = (i > 0 && sample[i - 1] == 0) ? i - 1 : i;
            marks.emplace_back(i + 3, code);
            i += 3;
        } else {
            ++i;
        }
    }
    auto add = [&](std::size_t begin, std::size_t end) {
        while (end > begin && sample[end - 1] == 0) --end;
        if (end > begin) units.push_back(sample.subspan(begin, end - begin));
    };
    if (marks.empty()) {
        add(0, sample.size());
        return units;
    }
    for (std::size_t k = 0; k < marks.size(); ++k) {
        add(marks[k].first, k + 1 < marks.size() ? marks[k + 1].second : sample.size());
    }
    return units;
}

std::optional<H264Frame> h264_access_unit(H264TrackState& state, std::span<const std::uint8_t> sample,
                                          bool key_hint) {
    const auto units = h264_split_annexb(sample);
    // Parameter sets are checked before any of them changes the state: a unit with a broken one is
    // dropped whole.
    for (const auto unit : units) {
        const auto type = unit[0] & 0x1F;
        if ((type == k_nal_sps || type == k_nal_pps) && unit.size() > k_max_parameter_set_bytes) return std::nullopt;
        if (type == k_nal_sps && !same_bytes(state.sps, unit) && !h264_parse_sps(h264_unescape_rbsp(unit))) {
            return std::nullopt;
        }
    }

    H264Frame frame;
    frame.data.reserve(sample.size() + 16);
    bool idr = false;
    for (const auto unit : units) {
        const auto type = unit[0] & 0x1F;
        if (type == k_nal_sps) {
            if (same_bytes(state.sps, unit)) continue;
            const auto info = h264_parse_sps(h264_unescape_rbsp(unit));
            state.sps_info_valid = info.has_value();
            if (info) {
                state.max_num_ref_frames = info->max_num_ref_frames;
                state.width = info->width;
                state.height = info->height;
            }
            state.sps.emplace(unit.begin(), unit.end());
            state.config.reset();
            continue;
        }
        if (type == k_nal_pps) {
            if (same_bytes(state.pps, unit)) continue;
            state.pps.emplace(unit.begin(), unit.end());
            state.config.reset();
            continue;
        }
        if (type == k_nal_aud) continue;
        if (type == k_nal_idr) idr = true;
        put_u32_be(frame.data, unit.size());
        frame.data.insert(frame.data.end(), unit.begin(), unit.end());
    }

    if (!state.config && state.sps && state.pps) build_config(state);
    if (frame.data.empty() || !state.config) return std::nullopt;
    frame.key_frame = idr || key_hint;
    if (state.config_changed || frame.key_frame) {
        frame.description = *state.config;
        state.config_changed = false;
    }
    return frame;
}

}  // namespace velorn::app::link::media::view_h264
