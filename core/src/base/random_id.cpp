#include "core/src/base/random_id.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velorn {
namespace {

// Fast key erasure: every draw produces a fresh key for the next one before handing out output,
// so a later compromise of the thread's state reveals nothing already drawn.
class ThreadRng {
public:
    void fill(std::span<std::uint8_t> out) {
        if (!m_seeded || m_pid != ::getpid()) seed();  // a forked child must not repeat its parent
        std::array<std::uint8_t, 32 + 256> block{};
        while (!out.empty()) {
            const std::size_t n = std::min(out.size(), block.size() - 32);
            std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
            crypto_stream_chacha20(block.data(), 32 + n, nonce.data(), m_key.data());
            std::memcpy(m_key.data(), block.data(), 32);
            std::memcpy(out.data(), block.data() + 32, n);
            out = out.subspan(n);
        }
        sodium_memzero(block.data(), block.size());
    }

    ~ThreadRng() { sodium_memzero(m_key.data(), m_key.size()); }

private:
    void seed() {
        std::size_t got = 0;
        while (got < m_key.size()) {
            const ssize_t r = ::getrandom(m_key.data() + got, m_key.size() - got, 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::abort();  // no entropy source at all: nothing safe to hand out
            }
            got += static_cast<std::size_t>(r);
        }
        m_pid = ::getpid();
        m_seeded = true;
    }

    std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> m_key{};
    pid_t m_pid = 0;
    bool m_seeded = false;
};

thread_local ThreadRng t_rng;

}  // namespace

void random_fill(std::span<std::uint8_t> out) { t_rng.fill(out); }

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> b{};
    random_fill(b);
    std::uint64_t v = 0;
    std::memcpy(&v, b.data(), b.size());
    return v;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(k_digits[b >> 4]);
        s.push_back(k_digits[b & 0x0f]);
    }
    return s;
}

std::string random_hex_id() {
    std::array<std::uint8_t, 16> b{};
    random_fill(b);
    return to_hex(b);
}

}  // namespace velorn
