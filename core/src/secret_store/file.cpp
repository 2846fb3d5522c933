#include "core/src/secret_store/file.hpp"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secret_store {
namespace {

constexpr log::Target k_log{"velorn_core::secret_store"};

// One lock for every file: the store has no per-path state, and its callers are few and short (the
// user's key, which may wait on the keyring, is never asked for under it).
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

struct Doc {
    std::uint32_t v = 1;
    std::map<std::string, std::string> entries;  // key -> sealed value text
    std::map<std::string, MigrationState> migrated;
};

// Finds where a text that does not read as the file's JSON stops: a syntax error, or a key named twice
// in one object.
struct WhereUnreadable final : JsonEvents {
    std::vector<std::set<std::string>> open;  // keys of each object still open; none for a list

    bool null_value() override { return true; }
    bool boolean(bool) override { return true; }
    bool integer(std::int64_t) override { return true; }
    bool unsigned_integer(std::uint64_t) override { return true; }
    bool floating(double) override { return true; }
    bool string(std::string& v) override {
        wipe_string(v);
        return true;
    }
    bool key(std::string& k) override {
        const bool first = open.empty() || open.back().insert(k).second;
        wipe_string(k);
        if (!first) error = "duplicate key";
        return first;
    }
    bool begin_object() override {
        open.emplace_back();
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool begin_array() override { return true; }
    bool end_array() override { return true; }
};

// The kind of the fault and where it is, never the text read: names and structure are the user's.
std::string unreadable_at(std::string_view text, const Error& e) {
    WhereUnreadable where;
    if (auto at = read_json_events(text, where, k_json_max_depth)) return e.code + ": " + at->text();
    return e.code;
}

// Why the document is unreadable, or nothing when it is a document.
std::optional<std::string> parse_doc(std::string_view text, Doc& doc) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return unreadable_at(text, parsed.error());
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return "not an object";
    doc = Doc{};
    doc.v = 0;
    if (auto it = j.find("v"); it != j.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
            return "\"v\" is not an unsigned 32-bit number";
        doc.v = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = j.find("entries"); it != j.end()) {
        if (!it->is_object()) return "\"entries\" is not an object";
        for (const auto& [k, val] : it->items()) {
            if (!val.is_string()) return "an entry is not a string";
            doc.entries[k] = val.get<std::string>();
        }
    }
    if (auto it = j.find("migrated"); it != j.end()) {
        if (!it->is_object()) return "\"migrated\" is not an object";
        for (const auto& [k, val] : it->items()) {
            if (val.is_boolean()) {
                doc.migrated[k] = val.get<bool>() ? MigrationState::Purge : MigrationState::Done;
            } else if (val == "done") {
                doc.migrated[k] = MigrationState::Done;
            } else if (val == "purge") {
                doc.migrated[k] = MigrationState::Purge;
            } else {
                return "a migration state is neither \"done\" nor \"purge\"";
            }
        }
    }
    return std::nullopt;
}

Error file_error(const std::filesystem::path& file, const Error& e) {
    Error out = e;
    out.user_text = file.string() + ": " + e.text();
    return out;
}

// "secrets.json" -> "secrets.json.corrupt-<unix seconds>": the extension is replaced by "json.corrupt-"
// and the seconds (a name without a "." gets both appended). An earlier file of the same second is
// replaced.
std::string moved_aside_prefix(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    return name + ".json.corrupt-";
}

Result<std::filesystem::path> move_aside_dated(const std::filesystem::path& file) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::filesystem::path target = file.parent_path() / (moved_aside_prefix(file) + std::to_string(seconds));
    if (::rename(file.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
    return target;
}

Result<Doc> load(const std::filesystem::path& file) {
    // Read no further than the file can hold: a huge file in its place would be taken into memory whole.
    auto bytes = fs::read_file(file, {.max_bytes = k_max_secrets_file_bytes});
    std::optional<std::string> fault;
    Doc doc;
    if (!bytes) {
        if (bytes.error().code == "not_found") return Doc{};
        if (bytes.error().os_errno == ENOENT) return Doc{};
        if (bytes.error().code != "too_large") return std::unexpected(file_error(file, bytes.error()));
        fault = "too large";
    } else {
        fault = parse_doc(*bytes, doc);
        wipe_string(*bytes);
    }
    if (!fault) return doc;
    auto moved = move_aside_dated(file);
    if (!moved) return fail(Error::message(std::string(k_err_move_aside) + moved.error().text()));
    k_log.error("sır dosyası okunamadı ({}); {} olarak kenara alındı", *fault, moved->string());
    return Doc{};
}

Result<> save(const std::filesystem::path& file, const Doc& doc) {
    nlohmann::ordered_json j;
    j["v"] = doc.v;
    j["entries"] = nlohmann::ordered_json::object();
    for (const auto& [k, val] : doc.entries) j["entries"][k] = val;
    j["migrated"] = nlohmann::ordered_json::object();
    for (const auto& [k, s] : doc.migrated) j["migrated"][k] = s == MigrationState::Done ? "done" : "purge";
    std::string text;
    try {
        text = j.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail("invalid_json", e.what());
    }
    // Never a file the next read would refuse: that would put every other entry aside with it.
    if (text.size() > k_max_secrets_file_bytes) {
        wipe_string(text);
        return fail("too_large", std::string(k_err_too_large));
    }
    auto written = fs::core_write_file_atomic(file, text, fs::FileMode::Private);
    wipe_string(text);
    return written;
}

}  // namespace

SecretFileStore::SecretFileStore(std::shared_ptr<platform::SecretProtect> protect)
    : m_protect(std::move(protect)) {}

namespace {

Result<std::string> seal(platform::SecretProtect& protect, const SecretText& secret) {
    const auto v = secret.view();
    auto sealed = protect.protect({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    if (!sealed) {
        // The protection's code stays (a locked keyring is told apart from other failures).
        Error e = sealed.error();
        e.user_text = "sır koruma: " + sealed.error().text();
        return fail(std::move(e));
    }
    return std::string(k_sealed_prefix) + b64_encode(*sealed);
}

Result<SecretText> unseal(platform::SecretProtect& protect, std::string_view value) {
    if (!value.starts_with(k_sealed_prefix)) return fail(Error::message(std::string(k_err_not_sealed)));
    auto raw = b64_decode(value.substr(k_sealed_prefix.size()));
    if (!raw) return fail(Error::message(std::string(k_err_bad_base64)));
    auto plain = protect.unprotect(*raw);
    if (!plain) {
        Error e = plain.error();
        e.user_text = "sır açma: " + plain.error().text();
        return fail(std::move(e));
    }
    std::string text(plain->begin(), plain->end());
    wipe_bytes(*plain);
    if (!is_utf8(text)) {
        wipe_string(text);
        return fail(Error::message(std::string(k_err_not_utf8)));
    }
    return SecretText(std::move(text));
}

// The value `written` for `key` as the file now holds it (read under the lock just after the write).
Result<std::string> read_back(const std::filesystem::path& file, std::string_view key, const std::string& written) {
    Doc doc = VL_TRY(load(file));
    auto it = doc.entries.find(std::string(key));
    if (it == doc.entries.end() || it->second != written) return fail(Error::message(std::string(k_err_verify)));
    return std::move(it->second);
}

// Opens what was read back (outside the lock: it may need the user's key).
Result<> verify(platform::SecretProtect& protect, std::string_view back_text, const SecretText& expected) {
    SecretText back = VL_TRY(unseal(protect, back_text));
    if (!(back == expected)) return fail(Error::message(std::string(k_err_verify)));
    return {};
}

}  // namespace

Result<std::optional<SecretText>> SecretFileStore::get(const std::filesystem::path& file,
                                                       std::string_view key) {
    std::string sealed;
    {
        std::lock_guard lock(store_mutex());
        Doc doc = VL_TRY(load(file));
        auto it = doc.entries.find(std::string(key));
        if (it == doc.entries.end()) return std::optional<SecretText>();
        sealed = std::move(it->second);
    }
    auto opened = unseal(*m_protect, sealed);
    if (!opened && opened.error().code == "sealed_rejected") {
        // A key move may have rewritten the value and retired the key it was read under meanwhile.
        std::string now;
        {
            std::lock_guard lock(store_mutex());
            Doc doc = VL_TRY(load(file));
            auto it = doc.entries.find(std::string(key));
            if (it == doc.entries.end()) {
                wipe_string(sealed);
                return std::optional<SecretText>();
            }
            if (it->second != sealed) now = std::move(it->second);
        }
        if (!now.empty()) {
            opened = unseal(*m_protect, now);
            wipe_string(now);
        }
    }
    wipe_string(sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::optional<SecretText>(std::move(*opened));
}

Result<> SecretFileStore::set(const std::filesystem::path& file, std::string_view key,
                              const SecretText& secret) {
    if (m_before_lock) m_before_lock("set");
    const std::string sealed = VL_TRY(seal(*m_protect, secret));
    std::string back;
    {
        std::lock_guard lock(store_mutex());
        Doc doc = VL_TRY(load(file));
        doc.entries[std::string(key)] = sealed;
        doc.migrated.try_emplace(std::string(key), MigrationState::Purge);
        VL_TRY(save(file, doc));
        back = VL_TRY(read_back(file, key, sealed));
    }
    return verify(*m_protect, back, secret);
}

Result<> SecretFileStore::remove(const std::filesystem::path& file, std::string_view key) {
    if (m_before_lock) m_before_lock("remove");
    std::lock_guard lock(store_mutex());
    Doc doc = VL_TRY(load(file));
    bool removed = false;
    if (auto it = doc.entries.find(std::string(key)); it != doc.entries.end()) {
        wipe_string(it->second);
        doc.entries.erase(it);
        removed = true;
    }
    auto [state, added] = doc.migrated.try_emplace(std::string(key), MigrationState::Purge);
    if (!added && state->second == MigrationState::Done && !removed) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) return {};
    }
    return save(file, doc);
}

Result<bool> SecretFileStore::holds(const std::filesystem::path& file, std::string_view key) {
    std::lock_guard lock(store_mutex());
    Doc doc = VL_TRY(load(file));
    return doc.entries.contains(std::string(key));
}

Result<std::optional<MigrationState>> SecretFileStore::migration_state(const std::filesystem::path& file,
                                                                       std::string_view key) {
    std::lock_guard lock(store_mutex());
    Doc doc = VL_TRY(load(file));
    auto it = doc.migrated.find(std::string(key));
    if (it == doc.migrated.end()) return std::optional<MigrationState>();
    return std::optional<MigrationState>(it->second);
}

Result<bool> SecretFileStore::import(const std::filesystem::path& file, std::string_view key,
                                     const SecretText& secret) {
    const std::string k(key);
    const auto taken = [&k](const Doc& doc) { return doc.entries.contains(k) || doc.migrated.contains(k); };
    {
        std::lock_guard lock(store_mutex());
        if (taken(VL_TRY(load(file)))) return false;
    }
    const std::string sealed = VL_TRY(seal(*m_protect, secret));
    std::string back;
    {
        // Looked at again: the key may have got an entry or a state while the value was sealed.
        std::lock_guard lock(store_mutex());
        Doc doc = VL_TRY(load(file));
        if (taken(doc)) return false;
        doc.entries[k] = sealed;
        VL_TRY(save(file, doc));
        back = VL_TRY(read_back(file, key, sealed));
    }
    VL_TRY(verify(*m_protect, back, secret));
    return true;
}

Result<> SecretFileStore::mark_migrated(const std::filesystem::path& file, std::string_view key,
                                        MigrationState state) {
    std::lock_guard lock(store_mutex());
    Doc doc = VL_TRY(load(file));
    auto [it, added] = doc.migrated.try_emplace(std::string(key), state);
    if (!added) {
        if (it->second == state) return {};
        it->second = state;
    }
    return save(file, doc);
}

Result<> SecretFileStore::move_to_current_key(const std::filesystem::path& file) {
    std::map<std::string, std::string> sealed;  // key -> its value as read
    {
        std::lock_guard lock(store_mutex());
        Doc doc = VL_TRY(load(file));
        for (auto& [key, value] : doc.entries)
            if (value.starts_with(k_sealed_prefix)) sealed.emplace(key, std::move(value));
    }
    // Without a sealed value nothing needs a key, and the user's key is not asked for (the keyring may
    // prompt).
    if (sealed.empty() || !m_protect->keeps_earlier_keys()) return {};
    std::map<std::string, std::string> again;  // key -> its value sealed under the key in use
    for (const auto& [key, value] : sealed) {
        auto raw = b64_decode(std::string_view(value).substr(k_sealed_prefix.size()));
        if (!raw) continue;
        auto resealed = m_protect->reseal(*raw);
        if (!resealed) {
            if (resealed.error().code == "sealed_rejected") continue;  // no key opens it: it needs none of them
            return fail(file_error(file, resealed.error()));
        }
        if (*resealed) again.emplace(key, std::string(k_sealed_prefix) + b64_encode(**resealed));
    }
    std::vector<std::string> back;  // the moved values as the file holds them after the write
    {
        std::lock_guard lock(store_mutex());
        Doc doc = VL_TRY(load(file));
        std::vector<std::string> moved;
        for (const auto& [key, value] : again) {
            // A value set or removed meanwhile stays as it is: a new one is sealed under the key in use.
            auto it = doc.entries.find(key);
            if (it == doc.entries.end() || it->second != sealed.at(key)) continue;
            it->second = value;
            moved.push_back(key);
        }
        if (!moved.empty()) {
            VL_TRY(save(file, doc));
            Doc reread = VL_TRY(load(file));
            for (const auto& key : moved) {
                auto it = reread.entries.find(key);
                if (it == reread.entries.end()) return fail(Error::message(std::string(k_err_verify)));
                back.push_back(std::move(it->second));
            }
        }
    }
    if (!back.empty()) {
        // What is on disk now opens under the key in use, or the earlier key stays.
        for (const auto& value : back) {
            std::optional<std::vector<std::uint8_t>> raw;
            if (value.starts_with(k_sealed_prefix)) raw = b64_decode(std::string_view(value).substr(k_sealed_prefix.size()));
            if (!raw) return fail(Error::message(std::string(k_err_verify)));
            auto check = m_protect->reseal(*raw);
            if (!check || *check) return fail(Error::message(std::string(k_err_verify)));
        }
        k_log.info("sır dosyası: {} değer geçerli anahtarla yeniden korundu", back.size());
    }
    return m_protect->retire_earlier_keys();
}

Result<> SecretFileStore::remove_moved_aside(const std::filesystem::path& file) {
    const std::string prefix = moved_aside_prefix(file);
    // Listed without the lock, so a long folder keeps no other call waiting: a copy is only ever
    // made under a new name, and each found goes under the lock.
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? Result<>{} : fail(Error::from_errno(ec.value()));
    std::error_code list_ec;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.size() > prefix.size() &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            copies.push_back(it->path());
        it.increment(list_ec);
        if (list_ec) break;
    }
    std::optional<Error> first;
    {
        std::lock_guard lock(store_mutex());
        for (const auto& copy : copies) {
            std::error_code kind_ec;
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, kind_ec))) continue;
            std::error_code rm_ec;
            if (!std::filesystem::remove(copy, rm_ec) && rm_ec && !first) first = Error::from_errno(rm_ec.value());
        }
    }
    if (!first && list_ec) first = Error::from_errno(list_ec.value());
    if (first) return fail(file_error(file, *first));
    return {};
}

Result<std::optional<SecretText>> FileSecretEntries::get(std::string_view entry) {
    return m_store->get(m_file, entry);
}

Result<> FileSecretEntries::set(std::string_view entry, const SecretText& value) {
    return m_store->set(m_file, entry, value);
}

Result<> FileSecretEntries::remove(std::string_view entry) { return m_store->remove(m_file, entry); }

Result<bool> FileSecretEntries::holds(std::string_view entry) { return m_store->holds(m_file, entry); }

}  // namespace velorn::core::secret_store
