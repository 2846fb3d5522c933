#include "core/src/link/connect/binding.hpp"

#include <string>

namespace velorn::core::link::connect {

std::vector<std::uint8_t> link_binding_string(std::string_view protocol, std::string_view argument, std::int64_t a,
                                              std::int64_t b, std::span<const std::uint8_t> payload) {
    const std::string head = std::string(protocol) + "|" + std::string(argument) + "|" + std::to_string(std::min(a, b)) +
                             "|" + std::to_string(std::max(a, b)) + "|";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> hello_bytes(bool lan_bulk, std::string_view app_version) {
    frame::LinkRecord hello{k_record_hello, {}};
    auto& p = hello.payload;
    p.push_back(k_hello_version);
    p.insert(p.end(), 8, 0);
    const std::uint32_t flags = k_hello_flags | (lan_bulk ? 1u : 0u);
    frame::put_u32le(p, flags);
    const auto len = static_cast<std::uint16_t>(app_version.size());
    p.push_back(static_cast<std::uint8_t>(len & 0xff));
    p.push_back(static_cast<std::uint8_t>(len >> 8));
    p.insert(p.end(), app_version.begin(), app_version.end());
    std::vector<std::uint8_t> out;
    frame::link_record_write(hello, out);
    return out;
}

std::optional<std::uint32_t> hello_peer_flags(std::span<const std::uint8_t> payload) {
    auto records = frame::link_record_read(payload);
    if (!records) return std::nullopt;
    for (const auto& r : *records) {
        if (r.kind != k_record_hello || r.payload.size() < 13) continue;
        const auto& p = r.payload;
        std::uint32_t flags = std::uint32_t{p[9]} | std::uint32_t{p[10]} << 8 | std::uint32_t{p[11]} << 16 |
                              std::uint32_t{p[12]} << 24;
        if (p[0] >= 2) flags |= 0x10;
        return flags;
    }
    return std::nullopt;
}

}  // namespace velorn::core::link::connect
