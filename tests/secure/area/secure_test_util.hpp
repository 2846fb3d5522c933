#pragma once
// Shared by the Secure Area tests: the pinned vector file and small byte helpers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/secure/area/key_types.hpp"

namespace velorn::test::secure {

inline std::vector<std::uint8_t> unhex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(core::secure::area::ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline core::secure::area::Key32 key_hex(const std::string& h) { return core::secure::area::Key32(unhex(h)); }

inline const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream in(std::filesystem::path(VELORN_SOURCE_DIR) / "tests/secure/area/vectors/secure_vectors.json");
        return nlohmann::json::parse(in);
    }();
    return v;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velorn::test::secure
