#include "core/src/kvm/session/identity_key.hpp"

#include <atomic>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/wipe_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/read.hpp"
#include "core/src/secure/area/primitives.hpp"

namespace velorn::core::kvm::session {
namespace {

constexpr log::Target k_log{"app::kvm"};
constexpr auto k_settle_wait = std::chrono::seconds(8);
// Copies kept of corrupt entries per device; the last slot is overwritten after that.
constexpr int k_corrupt_copies = 16;

using secret_store::SecretText;

// Silences the "not moved yet" line until a call succeeds again.
std::atomic<bool> g_not_moved_logged{false};

// Two first calls for one device never both make a key.
std::mutex& load_mutex() {
    static auto* m = new std::mutex();  // process-wide, never freed
    return *m;
}

std::string entry_name(std::int64_t device_id) { return "kvm/device-" + std::to_string(device_id); }

KvmIdentity identity_of(secret_store::Key32 secret, std::string origin) {
    KvmIdentity id;
    const auto pub = secure::area::x25519_public(secret);
    std::copy(pub.array().begin(), pub.array().end(), id.public_key.begin());
    id.secret = std::move(secret);
    id.origin = std::move(origin);
    return id;
}

// Keeps an undecodable value under "<entry>.corrupt-N" (the first free N); the entry's name.
Result<std::string> keep_corrupt(secret_store::SecretEntries& entries, const std::string& entry,
                                 const SecretText& value) {
    for (int n = 1; n <= k_corrupt_copies; ++n) {
        std::string name = entry + ".corrupt-" + std::to_string(n);
        auto there = entries.get(name);
        if (!there) return fail(kvm_keystore_error(there.error()));
        if (*there && n < k_corrupt_copies) continue;
        if (auto kept = entries.set(name, value); !kept) return fail(kvm_keystore_error(kept.error()));
        return name;
    }
    return fail("io", "no corrupt copy slot");  // not reached
}

Result<KvmIdentity> load_or_create(secret_store::SecretEntries& entries, const std::string& entry) {
    std::lock_guard lock(load_mutex());
    auto stored = entries.get(entry);
    if (!stored) return fail(kvm_keystore_error(stored.error()));
    std::optional<std::string> kept;
    if (*stored) {
        if (auto secret = kvm_identity_decode((*stored)->view())) return identity_of(std::move(*secret), "file");
        k_log.error("kvm: sır dosyasındaki kimlik anahtarı bozuk; yeni anahtar üretiliyor");
        // The old value stays readable under a name of its own before the new key takes the entry.
        auto name = keep_corrupt(entries, entry, **stored);
        if (!name) return fail(name.error());
        k_log.error("kvm: bozuk kimlik anahtarı {} girdisinde saklandı", *name);
        kept = std::move(*name);
    }
    secret_store::Key32 secret = secure::area::random_key32();
    std::string text = secret_store::b64_encode(secret.view());
    const SecretText value(std::move(text));
    if (auto set = entries.set(entry, value); !set) return fail(kvm_keystore_error(set.error()));
    KvmIdentity made = identity_of(std::move(secret), "new");
    made.kept_corrupt = std::move(kept);
    return made;
}

// Removes the legacy key file once the store holds a valid key; never changes the result.
void legacy_cleanup(secret_store::SecretEntries& entries, const std::string& entry,
                    const std::optional<std::filesystem::path>& file) {
    std::error_code ec;
    if (!file || !std::filesystem::exists(*file, ec)) return;
    auto stored = entries.get(entry);
    if (!stored || !*stored) return;
    auto kept = kvm_identity_decode((*stored)->view());
    if (!kept) return;
    bool same = false;
    if (auto text = secret_store::read_secret_file(*file)) {
        auto in_file = kvm_identity_decode(*text);
        secret_store::wipe_string(*text);
        same = in_file && *in_file == *kept;
    }
    // The file holds the key in the clear: its blocks are zeroed before its name goes.
    if (const int err = core::fs::wipe_and_unlink(*file); err != 0) {
        k_log.warn("kvm: {} silinemedi: {}", file->string(), std::error_code(err, std::generic_category()).message());
        return;
    }
    k_log.warn("kvm: sır dosyasındaki kimliğin yanındaki {} dosya anahtarı silindi ({})", file->string(),
               same ? "aynı anahtar" : "FARKLI anahtar — bağlar bu yüzden düşüyordu");
}

}  // namespace

secret_store::SecretLocator kvm_identity_locator(const std::filesystem::path& data_dir, std::int64_t device_id) {
    const std::string id = std::to_string(device_id);
    return secret_store::SecretLocator{.key = entry_name(device_id),
                                       .service = "velorn-kvm",
                                       .user = "device-" + id,
                                       .legacy_file = data_dir / "kvm" / ("device-" + id + ".key")};
}

std::optional<secret_store::Key32> kvm_identity_decode(std::string_view text) {
    auto bytes = secret_store::b64_decode(trim_unicode_space(text));
    if (!bytes) return std::nullopt;
    std::optional<secret_store::Key32> out;
    if (bytes->size() == 32) out.emplace(secret_store::ByteView(*bytes));
    secret_store::wipe_bytes(*bytes);
    return out;
}

Error kvm_keystore_error(Error e) {
    if (e.code == "keyring_locked") {
        e.code = std::string(k_keystore_locked);
        e.user_text.clear();
    } else if (e.code == "unavailable" || e.code == "keyring_refused" || e.code == "keyring_key_invalid") {
        e.code = std::string(k_keystore_unavailable);
        e.user_text.clear();
    }
    return e;
}

Result<KvmIdentity> kvm_identity_key(const KvmIdentityStore& store, std::int64_t device_id) {
    if (!store.entries || !store.settle) return fail(std::string(k_keystore_unavailable), "no secret store");
    const auto locator = kvm_identity_locator(store.data_dir, device_id);
    const auto status = store.settle(locator, k_settle_wait);
    if (status != secret_store::MigrationStatus::Ready) {
        if (!g_not_moved_logged.exchange(true))
            k_log.info("kvm: kimlik anahtarı eski anahtar deposundan henüz taşınamadı ({}); yeni anahtar üretilmiyor",
                       secret_store::migration_status_name(status));
        return fail(std::string(status == secret_store::MigrationStatus::Unavailable ? k_keystore_unavailable
                                                                                    : k_keystore_locked));
    }
    auto identity = load_or_create(*store.entries, locator.key);
    if (!identity) return identity;
    g_not_moved_logged.store(false);
    legacy_cleanup(*store.entries, locator.key, locator.legacy_file);
    return identity;
}

}  // namespace velorn::core::kvm::session
