#include "platform/linux/keyring_user_key_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velorn::platform {
namespace {

const SecretSchema* user_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};  // the reserved members stay zero
        s.name = "com.velorn.omnidesk.UserKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char* k_purpose = "user-key";
constexpr const char* k_label = "velorn user key";

std::unexpected<Error> keyring_failure(GError* error, const char* what) {
    std::string detail = std::string("keyring: ") + what + ": " + error->message;
    g_error_free(error);
    // Whatever the cause (no bus, no service, locked, refused), the keyring does not answer.
    return fail("unavailable", std::move(detail));
}

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// The stored key, none when there is none.
Result<std::optional<UserKey>> lookup() {
    GError* error = nullptr;
    Value value(secret_password_lookup_binary_sync(user_key_schema(), nullptr, &error, "purpose", k_purpose,
                                                   nullptr));
    if (error) return keyring_failure(error, "reading the user key");
    if (!value) return std::optional<UserKey>();
    gsize size = 0;
    const gchar* bytes = secret_value_get(value.get(), &size);
    if (size != UserKey::k_size)
        return fail("keyring_key_invalid",
                    "keyring: the stored user key holds " + std::to_string(size) + " bytes, not 32");
    return std::optional<UserKey>(UserKey(std::span<const std::uint8_t, UserKey::k_size>(
        reinterpret_cast<const std::uint8_t*>(bytes), UserKey::k_size)));
}

Result<> store(const UserKey& key) {
    // libsecret copies the value into its own memory, which it wipes when freed.
    Value value(secret_value_new(reinterpret_cast<const gchar*>(key.bytes().data()), UserKey::k_size,
                                 "application/octet-stream"));
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(user_key_schema(), SECRET_COLLECTION_DEFAULT, k_label, value.get(),
                                          nullptr, &error, "purpose", k_purpose, nullptr);
    if (error) return keyring_failure(error, "storing the user key");
    if (!stored) return fail("unavailable", "keyring: the user key was not stored");
    return {};
}

}  // namespace

Result<UserKey> KeyringUserKeyStore::load_or_create() {
    if (auto found = VL_TRY(lookup())) return std::move(*found);
    UserKey key = VL_TRY(UserKey::generate());
    VL_TRY(store(key));
    // Read it back: what the keyring holds is what later runs will get.
    auto stored = VL_TRY(lookup());
    if (!stored) return fail("unavailable", "keyring: the stored user key cannot be read back");
    return std::move(*stored);
}

}  // namespace velorn::platform
