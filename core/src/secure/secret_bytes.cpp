#include "core/src/secure/secret_bytes.hpp"

#include <sodium.h>

namespace velorn::core::secure {

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_string(std::string& s) noexcept {
    s.resize(s.capacity());
    wipe_bytes(s.data(), s.size());
    s.clear();
}

}  // namespace velorn::core::secure
