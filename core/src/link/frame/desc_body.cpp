#include "core/src/link/frame/desc_body.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>

namespace velorn::core::link::frame {
namespace {

constexpr std::uint8_t k_deflated_mark = 0x01;
constexpr int k_raw_window = -15;  // raw deflate: no zlib or gzip header

std::vector<std::uint8_t> raw_deflate(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, k_raw_window, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(1 + deflateBound(&z, static_cast<uLong>(text.size())));
    out[0] = k_deflated_mark;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data() + 1;
    z.avail_out = static_cast<uInt>(out.size() - 1);
    deflate(&z, Z_FINISH);  // the bound guarantees one call finishes
    out.resize(1 + z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

chan::ChanResult<std::vector<std::uint8_t>> link_desc_encode(std::string_view type, std::string_view sdp,
                                                             bool deflate_allowed) {
    nlohmann::ordered_json message;
    message["type"] = type;
    message["sdp"] = sdp;
    const std::string text = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (deflate_allowed && text.size() >= k_desc_deflate_from) {
        auto body = raw_deflate(text);
        if (body.size() > k_desc_deflated_max) return chan::chan_fail(chan::ChanError::too_large());
        return body;
    }
    if (!deflate_allowed && text.size() > k_desc_plain_max)
        return chan::chan_fail(chan::ChanError::too_large());
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

chan::ChanResult<std::vector<LinkRecord>> link_desc_parts(std::span<const std::uint8_t> body) {
    const std::size_t n = (body.size() + k_desc_part_size - 1) / k_desc_part_size;
    if (n > k_desc_parts_max) return chan::chan_fail(chan::ChanError::too_large());
    std::vector<LinkRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto piece = body.subspan(i * k_desc_part_size,
                                        std::min(k_desc_part_size, body.size() - i * k_desc_part_size));
        LinkRecord r{k_record_desc_part, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n)}};
        put_u32le(r.payload, static_cast<std::uint32_t>(piece.size()));
        r.payload.insert(r.payload.end(), piece.begin(), piece.end());
        out.push_back(std::move(r));
    }
    return out;
}

chan::ChanResult<std::vector<std::uint8_t>> link_desc_decode(std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] != k_deflated_mark)
        return std::vector<std::uint8_t>(body.begin(), body.end());
    z_stream z{};
    if (inflateInit2(&z, k_raw_window) != Z_OK) return chan::chan_fail(chan::ChanError::proto("sdp_z"));
    z.next_in = const_cast<Bytef*>(body.data() + 1);
    z.avail_in = static_cast<uInt>(body.size() - 1);
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65'536];
    int rc = Z_OK;
    // One byte past the limit is enough to know the text is too long.
    while (rc == Z_OK && out.size() <= k_desc_inflated_max) {
        z.next_out = chunk;
        z.avail_out = static_cast<uInt>(std::min(sizeof chunk, k_desc_inflated_max + 1 - out.size()));
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, z.next_out);  // a stream cut short ends with Z_BUF_ERROR
    }
    inflateEnd(&z);
    if (out.size() > k_desc_inflated_max) return chan::chan_fail(chan::ChanError::too_large());
    if (rc != Z_STREAM_END) return chan::chan_fail(chan::ChanError::proto("sdp_z"));
    return out;
}

bool json_is_go(const nlohmann::json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == "go";
}

}  // namespace velorn::core::link::frame
