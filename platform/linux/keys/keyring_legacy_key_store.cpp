#include "platform/linux/keys/keyring_legacy_key_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/keys/keyring_call_limit.hpp"

namespace velorn::platform {

namespace {

const SecretSchema* legacy_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.velorn.omnidesk.Legacy";
        // Items written by older versions carry other schema names: match by attributes alone.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

template <class T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
using Service = std::unique_ptr<SecretService, GUnref<SecretService>>;
using Collection = std::unique_ptr<SecretCollection, GUnref<SecretCollection>>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

std::string take_message(GError* error) {
    std::string text = error->message ? error->message : "";
    g_error_free(error);
    return text;
}

LegacyError to_legacy_error(GError* error) {
    // A call cancelled at its limit waited on an unlock nobody answered.
    const bool locked = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                        (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED);
    std::string text = take_message(error);
    if (locked) return LegacyError{LegacyError::Kind::Locked, {}};
    return LegacyError{LegacyError::Kind::Failed, std::move(text)};
}

// A session bus is configured: its address is set, or the per-user bus socket exists. Without one
// GLib would try to launch a bus of its own, which is not this store's business.
bool session_bus_configured() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || !*run) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

// None when no Secret Service answers on the session bus (`why` says why).
Service service_now(std::string& why, GCancellable* cancel) {
    if (!session_bus_configured()) {
        why = "no session bus";
        return nullptr;
    }
    GError* error = nullptr;
    Service service(secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error));
    if (error) {
        why = take_message(error);
        return nullptr;
    }
    if (!service) why = "no Secret Service";
    return service;
}

Collection default_collection(SecretService* service, std::string& why, GCancellable* cancel) {
    GError* error = nullptr;
    Collection c(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                  cancel, &error));
    if (error) why = take_message(error);
    return c;
}

}  // namespace

namespace {

LegacyProbe probe_now(GCancellable* cancel) {
    std::string why;
    auto service = service_now(why, cancel);
    if (!service) return {LegacyProbeState::Unavailable, why};
    Collection c = default_collection(service.get(), why, cancel);
    if (!why.empty()) return {LegacyProbeState::Failed, why};
    // No default collection: nothing was ever stored there.
    if (c && secret_collection_get_locked(c.get())) return {LegacyProbeState::Locked, {}};
    return {LegacyProbeState::Available, {}};
}

std::variant<bool, std::string> unlock_now(GCancellable* cancel) {
    std::string why;
    auto service = service_now(why, cancel);
    if (!service) return why;
    Collection c = default_collection(service.get(), why, cancel);
    if (!why.empty()) return why;
    if (!c) return true;
    GList objects{};
    objects.data = c.get();
    GError* error = nullptr;
    GList* unlocked = nullptr;
    const gint n = secret_service_unlock_sync(service.get(), &objects, cancel, &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return false;  // as if the prompt was dismissed
    }
    if (error) return take_message(error);
    return n > 0 || !secret_collection_get_locked(c.get());
}

const LegacyError k_no_answer{LegacyError::Kind::Locked, {}};

}  // namespace

KeyringLegacyKeyStore::KeyringLegacyKeyStore()
    : m_cancel(g_cancellable_new(), GUnref<GCancellable>{}), m_stop(std::make_shared<KeyringCallStop>()) {}

void KeyringLegacyKeyStore::cancel() {
    g_cancellable_cancel(m_cancel.get());
    m_stop->stop();
}

// On the keyring thread like every other call: the service object libsecret shares is made and used
// there only.
LegacyProbe KeyringLegacyKeyStore::probe() {
    auto answer = keyring_call<LegacyProbe>(probe_now, k_keyring_call_limit, m_stop.get());
    if (!answer) return {LegacyProbeState::Failed, "keyring: no answer to the probe"};
    return std::move(*answer);
}

std::variant<bool, std::string> KeyringLegacyKeyStore::unlock() {
    auto answer = keyring_call<std::variant<bool, std::string>>([keep = m_cancel](GCancellable* call_cancel) {
        GCancellable* store_cancel = keep.get();
        // The store's cancel ends this call's prompt too (at once when it came first).
        const gulong link = g_cancellable_connect(
            store_cancel,
            G_CALLBACK(+[](GCancellable*, gpointer call) { g_cancellable_cancel(static_cast<GCancellable*>(call)); }),
            call_cancel, nullptr);
        auto result = unlock_now(call_cancel);
        g_cancellable_disconnect(store_cancel, link);
        return result;
    }, k_keyring_call_limit, m_stop.get());
    if (!answer) return std::string("keyring: no answer to the unlock prompt");
    return std::move(*answer);
}

LegacyResult<std::optional<std::vector<std::uint8_t>>> KeyringLegacyKeyStore::get(std::string_view service,
                                                                                  std::string_view user) {
    using Answer = LegacyResult<std::optional<std::vector<std::uint8_t>>>;
    const std::string s(service), u(user);
    auto answer = keyring_call<Answer>([s, u](GCancellable* cancel) -> Answer {
        GError* error = nullptr;
        Value value(secret_password_lookup_binary_sync(legacy_schema(), cancel, &error, "service", s.c_str(),
                                                       "username", u.c_str(), nullptr));
        if (error) return to_legacy_error(error);
        if (!value) return std::optional<std::vector<std::uint8_t>>();
        gsize size = 0;
        const gchar* bytes = secret_value_get(value.get(), &size);
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + size));
    }, k_keyring_call_limit, m_stop.get());
    if (!answer) return k_no_answer;
    return std::move(*answer);
}

LegacyResult<LegacyDone> KeyringLegacyKeyStore::remove(std::string_view service, std::string_view user) {
    const std::string s(service), u(user);
    auto answer = keyring_call<LegacyResult<LegacyDone>>([s, u](GCancellable* cancel) -> LegacyResult<LegacyDone> {
        GError* error = nullptr;
        secret_password_clear_sync(legacy_schema(), cancel, &error, "service", s.c_str(), "username", u.c_str(),
                                   nullptr);
        if (error) return to_legacy_error(error);
        return LegacyDone{};
    }, k_keyring_call_limit, m_stop.get());
    if (!answer) return k_no_answer;
    return std::move(*answer);
}

}  // namespace velorn::platform
