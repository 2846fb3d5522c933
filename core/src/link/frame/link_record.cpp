#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::link::frame {

void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void link_record_write(const LinkRecord& record, std::vector<std::uint8_t>& out) {
    out.push_back(record.kind);
    put_u32le(out, static_cast<std::uint32_t>(record.payload.size()));
    out.insert(out.end(), record.payload.begin(), record.payload.end());
}

std::vector<std::uint8_t> link_records_write(std::span<const LinkRecord> records) {
    std::vector<std::uint8_t> out;
    for (const auto& r : records) link_record_write(r, out);
    return out;
}

chan::ChanResult<std::vector<LinkRecord>> link_record_read(std::span<const std::uint8_t> bytes) {
    std::vector<LinkRecord> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) return chan::chan_fail(chan::ChanError::proto("short_rec"));
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(bytes[at + 1 + i]) << (8 * i);
        if (n > bytes.size() - at - 5) return chan::chan_fail(chan::ChanError::proto("len"));
        const auto payload = bytes.subspan(at + 5, n);
        out.push_back({bytes[at], {payload.begin(), payload.end()}});
        at += 5 + std::size_t{n};
    }
    return out;
}

}  // namespace velorn::core::link::frame
