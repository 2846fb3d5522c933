#pragma once
// BLAKE3 digests (32 bytes) of byte streams and files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velorn::core::link::chan::files {

using Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    Digest finish() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of what is left to read from `fd`, or of a whole file; none when it cannot be read.
// Blocking.
std::optional<Digest> blake3_fd(int fd);
std::optional<Digest> blake3_file(const std::filesystem::path& path);
std::string digest_hex(const Digest& d);

}  // namespace velorn::core::link::chan::files
