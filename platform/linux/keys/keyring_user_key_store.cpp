#include "platform/linux/keys/keyring_user_key_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/keys/keyring_call_limit.hpp"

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
    Error e = keyring_error(error->domain, error->code, std::string("keyring: ") + what + ": " + error->message);
    g_error_free(error);
    return std::unexpected(std::move(e));
}

constexpr const char* k_secrets_name = "org.freedesktop.secrets";

// Whether a Secret Service is there to ask: a session bus on which the service's name has an owner or
// can be started. Without it the answer is "unavailable"; a service that is there but fails is not that.
Result<> secret_service_exists() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string detail = std::string("keyring: no session bus: ") + (error ? error->message : "?");
        if (error) g_error_free(error);
        return fail("unavailable", std::move(detail));
    }
    const auto ask = [bus](const char* method, GVariant* args) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", k_secrets_name))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr)) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(names, "(as)", &it);
            while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, k_secrets_name) == 0;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    if (!found) return fail("unavailable", "keyring: no Secret Service on the session bus");
    return {};
}

struct UserValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using UserValue = std::unique_ptr<SecretValue, UserValueUnref>;

// The stored key, none when there is none.
Result<std::optional<UserKey>> lookup_now(GCancellable* cancel) {
    GError* error = nullptr;
    UserValue value(secret_password_lookup_binary_sync(user_key_schema(), cancel, &error, "purpose", k_purpose,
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

// libsecret copies the value into its own memory, which it wipes when freed.
Result<> store_now(const std::shared_ptr<SecretValue>& value, GCancellable* cancel) {
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(user_key_schema(), SECRET_COLLECTION_DEFAULT, k_label,
                                                        value.get(), cancel, &error, "purpose", k_purpose, nullptr);
    if (error) return keyring_failure(error, "storing the user key");
    // No error and nothing stored: the unlock prompt was dismissed.
    if (!stored) return fail("keyring_locked", "keyring: the user key was not stored (the keyring stayed locked)");
    return {};
}

std::unexpected<Error> no_answer(std::chrono::milliseconds limit) {
    return fail("keyring_locked", "keyring: no answer within " + std::to_string(limit.count()) + " ms");
}

Result<std::optional<UserKey>> lookup(std::chrono::milliseconds limit, KeyringCallStop* stop) {
    auto answer = keyring_call<Result<std::optional<UserKey>>>(lookup_now, limit, stop);
    if (!answer) return no_answer(limit);
    return std::move(*answer);
}

Result<> store(const UserKey& key, std::chrono::milliseconds limit, KeyringCallStop* stop) {
    std::shared_ptr<SecretValue> value(secret_value_new(reinterpret_cast<const gchar*>(key.bytes().data()),
                                                        UserKey::k_size, "application/octet-stream"),
                                       secret_value_unref);
    auto answer = keyring_call<Result<>>([value](GCancellable* c) { return store_now(value, c); }, limit, stop);
    if (!answer) return no_answer(limit);
    return std::move(*answer);
}

}  // namespace

Error keyring_error(std::uint32_t domain, int code, std::string detail) {
    const bool no_service =
        domain == G_DBUS_ERROR && (code == G_DBUS_ERROR_SERVICE_UNKNOWN || code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (no_service) return Error{"unavailable", std::move(detail), {}, 0};
    const bool locked = (domain == SECRET_ERROR && code == SECRET_ERROR_IS_LOCKED) ||
                        (domain == G_IO_ERROR && code == G_IO_ERROR_CANCELLED);
    return Error{locked ? "keyring_locked" : "keyring_refused", std::move(detail), {}, 0};
}

KeyringUserKeyStore::KeyringUserKeyStore(std::chrono::milliseconds limit)
    : m_limit(limit), m_stop(std::make_shared<KeyringCallStop>()) {}

void KeyringUserKeyStore::cancel() { m_stop->stop(); }

Result<std::optional<UserKey>> KeyringUserKeyStore::find() {
    VL_TRY(secret_service_exists());
    return lookup(m_limit, m_stop.get());
}

Result<UserKey> KeyringUserKeyStore::load_or_create() {
    VL_TRY(secret_service_exists());
    if (auto found = VL_TRY(lookup(m_limit, m_stop.get()))) return std::move(*found);
    UserKey key = VL_TRY(UserKey::generate());
    VL_TRY(store(key, m_limit, m_stop.get()));
    // Read it back: what the keyring holds is what later runs will get.
    auto stored = VL_TRY(lookup(m_limit, m_stop.get()));
    if (!stored) return fail("keyring_refused", "keyring: the stored user key cannot be read back");
    return std::move(*stored);
}

}  // namespace velorn::platform
