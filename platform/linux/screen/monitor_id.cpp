#include "platform/linux/screen/monitor_id.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/src/base/ascii.hpp"

namespace velorn::platform::screen {

std::string monitor_model(std::span<const std::uint8_t> edid) {
    static constexpr std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin())) return "MON";
    // Bytes 8-9: three letters of five bits each, big-endian, 1 = 'A'.
    const unsigned maker = (unsigned{edid[8]} << 8) | edid[9];
    std::string model;
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (maker >> shift) & 0x1f;
        if (letter < 1 || letter > 26) return "MON";
        model += static_cast<char>('A' + letter - 1);
    }
    const unsigned product = edid[10] | (unsigned{edid[11]} << 8);
    return model + fmt::format("{:04X}", product);
}

std::string monitor_id(std::string_view model, std::string_view connector) {
    std::string name = ascii_lower(fmt::format("display#{}#{}", model, connector));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    return fmt::format("{}-{:02x}{:02x}{:02x}", model, digest[0], digest[1], digest[2]);
}

void mark_primary(std::vector<CaptureMonitor>& monitors) {
    for (auto& m : monitors) m.primary = false;
    if (monitors.empty()) return;
    auto it = std::find_if(monitors.begin(), monitors.end(), [](const CaptureMonitor& m) { return m.x == 0 && m.y == 0; });
    (it == monitors.end() ? monitors.front() : *it).primary = true;
}

}  // namespace velorn::platform::screen
