#include "core/src/ext/release.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "core/src/base/json_strict.hpp"
#include "core/src/ext/canon.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/permissions.hpp"
#include "core/src/ext/record_read.hpp"
#include "core/src/link/noise/sodium_init.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::core::ext {
namespace {

using ojson = nlohmann::ordered_json;

// The build's signing key. Empty: no key, extensions cannot be installed until one is set here or in
// the environment.
constexpr std::string_view k_builtin_key_id = "";
constexpr std::string_view k_builtin_public_key = "";

const std::array<RecordField<Release>, 9> k_release_fields = {{
    {"id", true, [](const ojson& v, Release& r) { return read_text_field(v, r.id); }},
    {"version", true, [](const ojson& v, Release& r) { return read_text_field(v, r.version); }},
    {"sha256", true, [](const ojson& v, Release& r) { return read_text_field(v, r.sha256); }},
    {"size", true, [](const ojson& v, Release& r) { return read_u64_field(v, r.size); }},
    {"trust", true, [](const ojson& v, Release& r) { return read_text_field(v, r.trust); }},
    {"permissions", false, [](const ojson& v, Release& r) { return read_texts_field(v, r.permissions); }},
    {"netHosts", false, [](const ojson& v, Release& r) { return read_texts_field(v, r.net_hosts); }},
    {"minAppVersion", false, [](const ojson& v, Release& r) { return read_opt_text_field(v, r.min_app_version); }},
    {"issuedAt", true, [](const ojson& v, Release& r) { return read_text_field(v, r.issued_at); }},
}};

const std::array<RecordField<Signed>, 3> k_signed_fields = {{
    {"release", true, [](const ojson& v, Signed& s) -> FieldProblem {
         s.release = v;
         return std::nullopt;
     }},
    {"signature", true, [](const ojson& v, Signed& s) { return read_text_field(v, s.signature); }},
    {"keyId", true, [](const ojson& v, Signed& s) { return read_text_field(v, s.key_id); }},
}};

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

Result<Release> release_from_json(const ojson& value) {
    return read_record_fields<Release>(value, "Release", k_release_fields);
}

Result<Signed> signed_from_json(const ojson& value) {
    return read_record_fields<Signed>(value, "Signed", k_signed_fields);
}

Result<Signed> signed_from_text(std::string_view text) {
    auto parsed = parse_ordered_json(text, DuplicateKeys::Refuse);
    if (!parsed) return fail(Error::message(parsed.error().text()));
    return signed_from_json(*parsed);
}

std::string signed_to_text(const Signed& s) {
    ojson out = ojson::object();
    out["release"] = s.release;
    out["signature"] = s.signature;
    out["keyId"] = s.key_id;
    return out.dump();
}

std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view text) {
    return secret_store::b64_decode(trim_ascii_space(text), secret_store::B64::Standard);
}

Result<TrustedKey> parse_signing_key(std::string_view key_id, std::string_view public_key) {
    const auto bytes = strict_base64(public_key);
    if (!bytes) return fail(Error::message("imza anahtarı base64 değil"));
    if (bytes->size() != crypto_sign_PUBLICKEYBYTES) return fail(Error::message("imza anahtarı 32 bayt değil"));
    link::noise::ensure_sodium();
    // The point check refuses small-order points and non-canonical encodings as well.
    if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1)
        return fail(Error::message("imza anahtarı: geçerli bir Ed25519 noktası değil"));
    TrustedKey key;
    key.key_id = std::string(key_id);
    std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
    return key;
}

std::optional<TrustedKey> trusted_signing_key() {
    auto key = parse_signing_key(env_or("VELORN_EXT_SIGNING_KEY_ID", k_builtin_key_id),
                                 env_or("VELORN_EXT_SIGNING_KEY", k_builtin_public_key));
    if (!key) return std::nullopt;
    return std::move(*key);
}

Error ext_no_signing_key_error() { return Error::message("imza anahtarı yok"); }

Result<Release> verify_signed_record(const Signed& envelope, const TrustedKey& key) {
    if (envelope.key_id != key.key_id)
        return fail(Error::message(fmt::format("bilinmeyen imza anahtarı ({})", envelope.key_id)));
    const auto signature = strict_base64(envelope.signature);
    if (!signature) return fail(Error::message("imza base64 değil"));
    if (signature->size() != crypto_sign_BYTES) return fail(Error::message("imza 64 bayt değil"));
    const std::string message = VL_TRY(canonical_json_bytes(envelope.release));
    link::noise::ensure_sodium();
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.public_key.data()) != 0)
        return fail(Error::message("sunucu imzası geçersiz"));
    auto record = release_from_json(envelope.release);
    if (!record) return fail(release_record_read_error(record.error().text()));
    if (!ext_id_ok(record->id) || !parse_semver(record->version))
        return fail(Error::message("yayın kaydı: id/sürüm geçersiz"));
    if (record->trust != "verified" && record->trust != "community")
        return fail(Error::message("yayın kaydı: trust geçersiz"));
    if (!hex64(record->sha256)) return fail(Error::message("yayın kaydı: sha256 geçersiz"));
    return record;
}

bool version_at_least(std::string_view version, std::string_view minimum) {
    version = version.substr(0, version.find_first_of("-+"));
    const auto have = parse_semver(version);
    const auto need = parse_semver(minimum);
    return have && need && *have >= *need;
}

std::vector<std::string> hosts_lowercase(const std::vector<std::string>& hosts) {
    std::vector<std::string> out = hosts;
    for (auto& h : out)
        for (char& c : h)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<void> release_app_version_ok(const Release& r, std::string_view app_version) {
    if (r.min_app_version && !version_at_least(app_version, *r.min_app_version))
        return fail(Error::message(fmt::format("bu uzantı uygulamanın {} ya da üstünü istiyor", *r.min_app_version)));
    return {};
}

Result<void> manifest_matches_record(const Manifest& m, const Release& r, std::string_view app_version) {
    if (m.id != r.id || m.version != r.version)
        return fail(Error::message("manifest kimliği/sürümü imzalı kayıtla uyuşmuyor"));
    const PermissionMap perms = VL_TRY(manifest_parse_permissions(m));
    std::vector<std::string> record_perms = r.permissions;
    std::sort(record_perms.begin(), record_perms.end());
    if (permission_names(perms) != record_perms)
        return fail(Error::message("manifest izinleri imzalı kayıtla uyuşmuyor"));
    std::vector<std::string> record_hosts = hosts_lowercase(r.net_hosts);
    std::sort(record_hosts.begin(), record_hosts.end());
    record_hosts.erase(std::unique(record_hosts.begin(), record_hosts.end()), record_hosts.end());
    if (manifest_net_hosts(perms) != record_hosts)
        return fail(Error::message("manifest net alan adları imzalı kayıtla uyuşmuyor"));
    if (m.min_app_version.value_or("0.0.0") != r.min_app_version.value_or("0.0.0"))
        return fail(Error::message("minAppVersion imzalı kayıtla uyuşmuyor"));
    if (m.min_app_version && !version_at_least(app_version, *m.min_app_version))
        return fail(Error::message(fmt::format("bu uzantı uygulamanın {} ya da üstünü istiyor", *m.min_app_version)));
    return {};
}

}  // namespace velorn::core::ext
