#include "tests/link/noise/noise_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/src/base/random_id.hpp"
#include "core/src/link/noise/kk.hpp"

namespace velorn::core::link::noise::test {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::optional<std::string> noise_vectors_file(std::string& tried) {
    namespace fs = std::filesystem;
    const fs::path name = "25519_ChaChaPoly_BLAKE2s.json";
    std::vector<fs::path> candidates;
    if (const char* dir = std::getenv("VELORN_VECTORS_DIR"); dir != nullptr && *dir != '\0') {
        candidates.push_back(fs::path(dir) / "noise" / name);
    }
    // The published vectors travel with the tests.
    candidates.push_back(fs::path(VELORN_SOURCE_DIR) / "tests" / "link" / "noise" / "vectors" / name);
    for (const fs::path& path : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path.string();
        tried += (tried.empty() ? "" : ", ") + path.string();
    }
    return std::nullopt;
}

std::optional<KkTransports> kk_handshake(const KkKeys& keys) {
    auto initiator_builder =
        noise_kk_build(keys.initiator.secret.bytes(), keys.responder.public_key, keys.prologue);
    auto responder_builder =
        noise_kk_build(keys.responder.secret.bytes(), keys.initiator.public_key, keys.prologue);
    EXPECT_TRUE(initiator_builder && responder_builder);
    if (!initiator_builder || !responder_builder) return std::nullopt;
    auto initiator = initiator_builder->initiator();
    auto responder = responder_builder->responder();
    EXPECT_TRUE(initiator && responder);
    if (!initiator || !responder) return std::nullopt;

    auto m1 = initiator->write_message({});
    auto p1 = m1 ? responder->read_message(*m1) : std::move(m1);
    auto m2 = p1 ? responder->write_message({}) : std::move(p1);
    auto p2 = m2 ? initiator->read_message(*m2) : std::move(m2);
    EXPECT_TRUE(p2) << (p2 ? "" : p2.error().text());
    if (!p2) return std::nullopt;
    auto ti = initiator->into_transport();
    auto tr = responder->into_transport();
    EXPECT_TRUE(ti && tr);
    if (!ti || !tr) return std::nullopt;
    return KkTransports{std::move(*ti), std::move(*tr)};
}

}  // namespace velorn::core::link::noise::test
