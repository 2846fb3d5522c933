#include "core/src/secure/argon2id.hpp"

#include <argon2.h>

#include "core/src/secure/texts.hpp"

namespace velorn::core::secure {

Result<Key32> argon2id_derive(ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t,
                              std::uint32_t p) {
    if (p == 0 || p > 4 || m < 8192 || m > 1048576 || t < 1 || t > 10 || salt.size() < 16)
        return refuse(text::bad_kdf_params);
    Key32 out;
    const int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                                     out.data(), out.size());
    if (rc != ARGON2_OK) return refuse(argon2_error_message(rc));
    return out;
}

}  // namespace velorn::core::secure
