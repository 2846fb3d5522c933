#include "core/src/secure/vault/argon2id.hpp"

#include <argon2.h>

namespace velorn::core::secure::vault {

Result<secret_store::SecretBytes> argon2id_derive(std::string_view passphrase,
                                                  std::span<const std::uint8_t> salt, Argon2Params params) {
    if (params.p == 0 || params.p > 4 || params.m_kib < 8192 || params.m_kib > 1048576 || params.t < 1 ||
        params.t > 10 || salt.size() < 16)
        return fail(Error::message(std::string(k_err_bad_kdf_params)));
    secret_store::SecretBytes key(32);
    const int rc = argon2id_hash_raw(params.t, params.m_kib, params.p, passphrase.data(), passphrase.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return fail(Error::message(argon2_error_message(rc)));
    return key;
}

}  // namespace velorn::core::secure::vault
