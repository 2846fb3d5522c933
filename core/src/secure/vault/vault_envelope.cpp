#include "core/src/secure/vault/vault_envelope.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace velorn::core::secure::vault {
namespace {

constexpr std::array<const char*, 8> k_keys = {"v", "alg", "salt",    "m",
                                               "t", "p",   "wrapped", "recoveryWrapped"};

Result<std::uint32_t> read_u32(const nlohmann::json& v, const char* key) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return fail("invalid_envelope", std::string(key) + ": expected an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::string> read_string(const nlohmann::json& v, const char* key) {
    if (!v.is_string()) return fail("invalid_envelope", std::string(key) + ": expected a string");
    return v.get<std::string>();
}

}  // namespace

Result<VaultEnvelope> read_vault_envelope(const nlohmann::json& value) {
    std::array<const nlohmann::json*, 8> fields{};
    if (value.is_array()) {
        if (value.size() != 8) return fail("invalid_envelope", "expected 8 values");
        for (std::size_t i = 0; i < 8; ++i) fields[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 8; ++i) {
            auto it = value.find(k_keys[i]);
            if (it == value.end())
                return fail("invalid_envelope", std::string("missing field `") + k_keys[i] + "`");
            fields[i] = &*it;
        }
    } else {
        return fail("invalid_envelope", "expected an object");
    }
    VaultEnvelope e;
    e.v = VL_TRY(read_u32(*fields[0], k_keys[0]));
    e.alg = VL_TRY(read_string(*fields[1], k_keys[1]));
    e.salt = VL_TRY(read_string(*fields[2], k_keys[2]));
    e.m = VL_TRY(read_u32(*fields[3], k_keys[3]));
    e.t = VL_TRY(read_u32(*fields[4], k_keys[4]));
    e.p = VL_TRY(read_u32(*fields[5], k_keys[5]));
    e.wrapped = VL_TRY(read_string(*fields[6], k_keys[6]));
    e.recovery_wrapped = VL_TRY(read_string(*fields[7], k_keys[7]));
    return e;
}

nlohmann::ordered_json vault_envelope_to_json(const VaultEnvelope& e) {
    nlohmann::ordered_json j;
    j["v"] = e.v;
    j["alg"] = e.alg;
    j["salt"] = e.salt;
    j["m"] = e.m;
    j["t"] = e.t;
    j["p"] = e.p;
    j["wrapped"] = e.wrapped;
    j["recoveryWrapped"] = e.recovery_wrapped;
    return j;
}

}  // namespace velorn::core::secure::vault
