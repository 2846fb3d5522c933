#pragma once
// SHA-256 and HMAC-SHA256 as lower-case hexadecimal, and a constant-time text comparison.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace velorn::core::transfer {

std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Lower-case hexadecimal of everything given; call once.
    std::string hex();

  private:
    ::evp_md_ctx_st* m_ctx;
};
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view data);
// Equal length and equal bytes, compared without an early exit.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace velorn::core::transfer
