// SPS syntax as H.264 section 7.3.2.1.1 lays it out, read only as far as the viewer needs: the
// picture size, max_num_ref_frames and the position of the VUI's bitstream restriction.

#include "app/src/link/media/view_h264/sps.hpp"

#include <algorithm>

#include "app/src/link/media/view_h264/bit_reader.hpp"

namespace velorn::app::link::media::view_h264 {
namespace {

bool high_profile(std::uint8_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

bool skip_scaling_list(BitReader& r, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            auto delta = r.read_se();
            if (!delta) return false;
            next = ((last + *delta) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
    return true;
}

bool skip_hrd(BitReader& r) {
    auto cpb_cnt = r.read_ue();
    if (!cpb_cnt || *cpb_cnt > 31) return false;
    if (!r.skip_bits(8)) return false;  // bit_rate_scale, cpb_size_scale
    for (std::uint32_t i = 0; i <= *cpb_cnt; ++i) {
        if (!r.skip_golomb() || !r.skip_golomb() || !r.skip_bits(1)) return false;
    }
    return r.skip_bits(20);  // four delay and offset lengths of 5 bits
}

// The VUI up to bitstream_restriction_flag, which must be there.
bool skip_vui_to_restriction(BitReader& r) {
    auto flag = [&r](bool& out) {
        auto f = r.read_flag();
        if (f) out = *f;
        return f.has_value();
    };
    bool set = false;
    if (!flag(set)) return false;
    if (set) {  // aspect_ratio_info
        auto idc = r.read_bits(8);
        if (!idc || (*idc == 255 && !r.skip_bits(32))) return false;
    }
    if (!flag(set) || (set && !r.skip_bits(1))) return false;  // overscan
    if (!flag(set)) return false;                               // video_signal_type
    if (set) {
        bool colour = false;
        if (!r.skip_bits(4) || !flag(colour) || (colour && !r.skip_bits(24))) return false;
    }
    if (!flag(set) || (set && (!r.skip_golomb() || !r.skip_golomb()))) return false;  // chroma_loc
    if (!flag(set) || (set && !r.skip_bits(65))) return false;                         // timing
    bool nal_hrd = false, vcl_hrd = false;
    if (!flag(nal_hrd) || (nal_hrd && !skip_hrd(r))) return false;
    if (!flag(vcl_hrd) || (vcl_hrd && !skip_hrd(r))) return false;
    if ((nal_hrd || vcl_hrd) && !r.skip_bits(1)) return false;  // low_delay_hrd
    if (!r.skip_bits(1)) return false;                          // pic_struct_present
    return r.bits_left() >= 1;
}

}  // namespace

std::vector<std::uint8_t> h264_unescape_rbsp(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (auto b : nal) {
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::vector<std::uint8_t> h264_escape_rbsp(std::span<const std::uint8_t> rbsp) {
    std::vector<std::uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
    int zeros = 0;
    for (auto b : rbsp) {
        if (zeros >= 2 && b <= 0x03) {
            out.push_back(0x03);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::optional<SpsInfo> h264_parse_sps(std::span<const std::uint8_t> sps) {
    if (sps.size() < 4 || sps.size() > k_max_parameter_set_bytes) return std::nullopt;
    SpsInfo info;
    info.profile_idc = sps[1];
    info.constraint_flags = sps[2];
    info.level_idc = sps[3];
    BitReader r(sps, 32);
    if (!r.skip_golomb()) return std::nullopt;  // seq_parameter_set_id

    std::uint32_t chroma_format = 1;
    if (high_profile(info.profile_idc)) {
        auto cf = r.read_ue();
        if (!cf) return std::nullopt;
        chroma_format = *cf;
        if (chroma_format == 3 && !r.skip_bits(1)) return std::nullopt;  // separate_colour_plane
        if (!r.skip_golomb() || !r.skip_golomb() || !r.skip_bits(1)) return std::nullopt;
        auto matrix = r.read_flag();
        if (!matrix) return std::nullopt;
        if (*matrix) {
            const int lists = chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                auto present = r.read_flag();
                if (!present) return std::nullopt;
                if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }

    if (!r.skip_golomb()) return std::nullopt;  // log2_max_frame_num_minus4
    auto poc_type = r.read_ue();
    if (!poc_type) return std::nullopt;
    if (*poc_type == 0) {
        if (!r.skip_golomb()) return std::nullopt;
    } else if (*poc_type == 1) {
        if (!r.skip_bits(1) || !r.skip_golomb() || !r.skip_golomb()) return std::nullopt;
        auto cycle = r.read_ue();
        if (!cycle || *cycle >= 256) return std::nullopt;
        for (std::uint32_t i = 0; i < *cycle; ++i) {
            if (!r.skip_golomb()) return std::nullopt;
        }
    } else if (*poc_type != 2) {
        return std::nullopt;
    }

    auto refs = r.read_ue();
    if (!refs || !r.skip_bits(1)) return std::nullopt;  // gaps_in_frame_num_value_allowed
    info.max_num_ref_frames = *refs;
    auto width_mbs = r.read_ue();
    auto height_units = width_mbs ? r.read_ue() : std::nullopt;
    auto frame_mbs_only = height_units ? r.read_flag() : std::nullopt;
    if (!frame_mbs_only) return std::nullopt;
    if (!*frame_mbs_only && !r.skip_bits(1)) return std::nullopt;  // mb_adaptive_frame_field
    if (!r.skip_bits(1)) return std::nullopt;                      // direct_8x8_inference
    auto cropping = r.read_flag();
    if (!cropping) return std::nullopt;
    std::uint64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (*cropping) {
        for (auto& c : crop) {
            auto v = r.read_ue();
            if (!v) return std::nullopt;
            c = *v;
        }
    }

    std::int64_t crop_x = 2, crop_y = 2;
    switch (chroma_format) {
        case 0: crop_x = 1; crop_y = 1; break;
        case 1: break;
        case 2: crop_y = 1; break;
        case 3: crop_x = 1; crop_y = 1; break;
        default: break;
    }
    // 64-bit throughout: every factor comes from the peer and may be near 2^32.
    const std::int64_t field = *frame_mbs_only ? 1 : 2;
    const std::int64_t width = (std::int64_t{*width_mbs} + 1) * 16 - crop_x * std::int64_t(crop[0] + crop[1]);
    const std::int64_t height =
        field * (std::int64_t{*height_units} + 1) * 16 - crop_y * field * std::int64_t(crop[2] + crop[3]);
    // Cropping that leaves no picture is a broken set, not a picture of size 0.
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto macroblocks = (std::uint64_t{*width_mbs} + 1) * (std::uint64_t{*height_units} + 1) * field;
    if (width > k_max_picture_side || height > k_max_picture_side || macroblocks > k_max_picture_macroblocks) {
        return std::nullopt;
    }
    info.width = static_cast<std::uint32_t>(std::min<std::int64_t>(width, UINT32_MAX));
    info.height = static_cast<std::uint32_t>(std::min<std::int64_t>(height, UINT32_MAX));

    const auto vui_flag_pos = r.pos();
    auto vui = r.read_flag();
    if (!vui) return std::nullopt;
    if (!*vui) {
        info.vui = VuiState::Absent;
        info.bit_pos = vui_flag_pos;
        return info;
    }
    if (!skip_vui_to_restriction(r)) return std::nullopt;
    info.vui = VuiState::Present;
    info.bit_pos = r.pos();
    return info;
}

std::vector<std::uint8_t> h264_rewrite_sps(std::span<const std::uint8_t> escaped_sps) {
    const std::vector<std::uint8_t> received(escaped_sps.begin(), escaped_sps.end());
    const auto rbsp = h264_unescape_rbsp(escaped_sps);
    const auto info = h264_parse_sps(rbsp);
    if (!info || std::uint64_t{rbsp.size()} * 8 < info->bit_pos) return received;

    BitReader copy(rbsp);
    BitWriter out;
    for (std::uint64_t left = info->bit_pos; left > 0;) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(left, 32));
        out.write_bits(*copy.read_bits(n), n);
        left -= n;
    }
    if (info->vui == VuiState::Absent) {
        out.write_flag(true);  // vui_parameters_present_flag
        out.write_bits(0, 8);  // every VUI part absent up to the restriction
    }
    out.write_flag(true);  // bitstream_restriction_flag
    out.write_flag(true);  // motion_vectors_over_pic_boundaries_flag
    out.write_ue(2);       // max_bytes_per_pic_denom
    out.write_ue(1);       // max_bits_per_mb_denom
    out.write_ue(16);      // log2_max_mv_length_horizontal
    out.write_ue(16);      // log2_max_mv_length_vertical
    out.write_ue(0);       // max_num_reorder_frames
    out.write_ue(std::max<std::uint32_t>(info->max_num_ref_frames, 1));  // max_dec_frame_buffering
    out.write_trailing_bits();
    return h264_escape_rbsp(out.bytes());
}

}  // namespace velorn::app::link::media::view_h264
