#include "core/src/link/chan/files/blake3_hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <blake3.h>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::link::chan::files {

struct Blake3::State {
    blake3_hasher hasher;
};

Blake3::Blake3() : m_state(std::make_unique<State>()) { blake3_hasher_init(&m_state->hasher); }
Blake3::~Blake3() = default;

void Blake3::update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&m_state->hasher, bytes.data(), bytes.size()); }

Digest Blake3::finish() const {
    Digest d{};
    blake3_hasher_finalize(&m_state->hasher, d.data(), d.size());
    return d;
}

std::optional<Digest> blake3_fd(int fd) {
    Blake3 h;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        h.update({buf.data(), static_cast<std::size_t>(n)});
    }
    return h.finish();
}

std::optional<Digest> blake3_file(const std::filesystem::path& path) {
    // Regular files only: a pipe's open would wait for a writer.
    const auto fd = core::fs::open_regular(path);
    if (!fd) return std::nullopt;
    return blake3_fd(fd->get());
}

std::string digest_hex(const Digest& d) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

}  // namespace velorn::core::link::chan::files
