#include "core/src/secure/area/enc_meta.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/secure/vault/argon2id.hpp"

namespace velorn::core::secure::area {

namespace {

constexpr std::string_view k_bad_meta = "encMeta bozuk";
constexpr std::string_view k_bad_version = "desteklenmeyen şifreleme sürümü";
constexpr std::string_view k_file_key_failed =
    "dosya anahtarı çözülemedi (başka bir kasaya ya da öğeye ait olabilir)";

bool is_space_ascii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint64_t> non_negative_int(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(std::vector<std::uint8_t>& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A `params` entry: "kdf.params.<key> yok" unless a non-negative integer below 2^32.
Result<std::uint32_t> kdf_param(const nlohmann::json& params, const char* key) {
    const std::string missing = std::string("kdf.params.") + key + " yok";
    if (!params.is_object()) return refuse(missing);
    auto it = params.find(key);
    if (it == params.end()) return refuse(missing);
    auto v = non_negative_int(*it);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return refuse(missing);
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::string clean_content_type(std::string_view content_type) {
    std::string out;
    for (char c : content_type) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) continue;
        out.push_back(c);
        if (out.size() == 200) break;
    }
    if (out.empty()) out = k_default_content_type;
    return out;
}

std::string build_enc_meta(const Id16& oid, const Id16& vid, const std::array<std::uint8_t, 8>& nonce_prefix,
                           std::uint64_t size, std::string_view content_type) {
    nlohmann::ordered_json j;
    j["v"] = 2;
    j["oid"] = b64url_encode(oid);
    j["vid"] = b64url_encode(vid);
    j["alg"] = "AES-256-GCM";
    j["chunk"] = k_chunk_size;
    j["nonce"] = b64_encode(nonce_prefix);
    j["aad"] = "vls2";
    j["ct"] = clean_content_type(content_type);
    j["size"] = size;
    return j.dump();
}

std::vector<std::uint8_t> content_aad(const std::array<std::uint8_t, 32>& digest) {
    std::vector<std::uint8_t> out;
    append(out, "vls2|c|");
    append(out, ByteView(digest));
    return out;
}

std::vector<std::uint8_t> file_key_aad(const Id16& oid, const Id16& vid, const std::array<std::uint8_t, 32>& digest) {
    std::vector<std::uint8_t> out;
    append(out, "vls2|fk|");
    append(out, ByteView(oid));
    append(out, ByteView(vid));
    append(out, ByteView(digest));
    return out;
}

Result<EncMeta> secure_read_enc_meta(std::string_view text) {
    std::string raw;
    std::size_t lead = 0;
    while (lead < text.size() && is_space_ascii(text[lead])) ++lead;
    if (lead < text.size() && text[lead] == '{') {
        raw = std::string(text);
    } else {
        auto decoded = b64_decode(trim_unicode_space(text));
        if (!decoded) return refuse(k_bad_meta);
        raw.assign(decoded->vec().begin(), decoded->vec().end());
    }
    const auto j = parse_json_or_discarded(raw);
    if (j.is_discarded()) return refuse(k_bad_meta);
    if (!j.is_object()) return refuse(k_bad_version);
    auto alg = j.find("alg");
    if (alg == j.end() || !alg->is_string() || alg->get<std::string>() != "AES-256-GCM") return refuse(k_bad_version);

    EncMeta meta;
    auto nonce = j.find("nonce");
    if (nonce == j.end() || !nonce->is_string()) return refuse("encMeta.nonce yok");
    auto nonce_bytes = b64_decode(nonce->get<std::string>());
    if (!nonce_bytes) return refuse("encMeta.nonce bozuk");
    if (nonce_bytes->size() != 8) return refuse("encMeta.nonce 8 bayt olmalı");
    std::copy(nonce_bytes->vec().begin(), nonce_bytes->vec().end(), meta.nonce_prefix.begin());

    auto chunk = j.find("chunk");
    auto chunk_value = chunk == j.end() ? std::nullopt : non_negative_int(*chunk);
    if (!chunk_value) return refuse("encMeta.chunk yok");
    meta.chunk = *chunk_value;

    auto ct = j.find("ct");
    meta.content_type = ct != j.end() && ct->is_string() ? ct->get<std::string>() : std::string(k_default_content_type);

    auto v = j.find("v");
    auto version = v == j.end() ? std::nullopt : non_negative_int(*v);
    if (!version || (*version != 1 && *version != 2)) return refuse(k_bad_version);
    meta.version = static_cast<std::uint8_t>(*version);
    if (meta.version == 1) return meta;

    auto oid = j.find("oid");
    if (oid == j.end() || !oid->is_string()) return refuse("encMeta.oid yok");
    meta.oid = VL_TRY(parse_oid(oid->get<std::string>()));
    auto vid = j.find("vid");
    if (vid == j.end() || !vid->is_string()) return refuse("encMeta.vid yok");
    auto vid_bytes = parse_oid(vid->get<std::string>());
    if (!vid_bytes) return refuse("encMeta.vid geçersiz");

    if (auto size = j.find("size"); size != j.end()) meta.size = non_negative_int(*size);

    const auto digest = secure_derive({as_bytes(raw)});
    meta.content_aad = content_aad(digest);
    meta.file_key_aad = file_key_aad(*meta.oid, *vid_bytes, digest);
    return meta;
}

Result<Key32> secure_open_file_key(const Key32& master, std::string_view wrapped, const EncMeta& meta,
                                   std::optional<std::string_view> oid) {
    if (meta.version == 2) {
        if (!oid || oid->empty()) return refuse("oid_missing");
        const auto given = VL_TRY(parse_oid(*oid));
        if (!meta.oid || given != *meta.oid) return refuse("oid_mismatch_local");
    } else if (oid && !oid->empty()) {
        // A version 1 record names no object to compare with, but an id given for it must be one.
        if (auto given = parse_oid(*oid); !given) return std::unexpected(given.error());
    }
    auto sealed = b64_decode(trim_unicode_space(wrapped));
    if (!sealed) return refuse(text::bad_envelope);
    auto opened = secure_open(master, sealed->view(), meta.file_key_aad);
    if (!opened) return refuse(k_file_key_failed);
    if (opened->size() != 32) return refuse(text::bad_key_size);
    return Key32(opened->view());
}

Result<std::string> wrap_file_key(const Key32& master, const Key32& file_key, const std::vector<std::uint8_t>& aad) {
    auto sealed = VL_TRY(secure_seal(master, file_key.view(), aad));
    return b64_encode(sealed);
}

Result<std::string> seal_key_envelope(const Key32& wrapping, const Key32& key) {
    auto sealed = VL_TRY(secure_seal(wrapping, key.view(), {}));
    return b64_encode(sealed);
}

Result<Key32> open_key_envelope(const Key32& wrapping, std::string_view envelope) {
    auto sealed = b64_decode(trim_unicode_space(envelope));
    if (!sealed) return refuse(text::bad_envelope);
    auto opened = VL_TRY(secure_open(wrapping, sealed->view(), {}));
    if (opened.size() != 32) return refuse(text::bad_key_size);
    return Key32(opened.view());
}

Result<Key32> parse_kdf(const nlohmann::json& record, ByteView password) {
    auto alg = record.is_object() ? record.find("alg") : record.end();
    if (!record.is_object() || alg == record.end() || !alg->is_string() || alg->get<std::string>() != "argon2id")
        return refuse("desteklenmeyen anahtar türetme");
    auto salt = record.find("salt");
    if (salt == record.end() || !salt->is_string()) return refuse("kdf.salt yok");
    auto salt_bytes = b64_decode(salt->get<std::string>());
    if (!salt_bytes) return refuse("kdf.salt bozuk");
    auto params = record.find("params");
    if (params == record.end()) return refuse("kdf.params yok");
    const auto m = VL_TRY(kdf_param(*params, "m"));
    const auto t = VL_TRY(kdf_param(*params, "t"));
    const auto p = VL_TRY(kdf_param(*params, "p"));
    if (m < 65536 || m > 262144 || t < 3 || t > 6 || p < 1 || p > 4)
        return refuse("anahtar türetme parametreleri kabul edilen aralıkta değil");
    const std::string_view pass(reinterpret_cast<const char*>(password.data()), password.size());
    const auto key = VL_TRY(vault::argon2id_derive(pass, salt_bytes->view(), {m, t, p}));
    return Key32(key.span());
}

}  // namespace velorn::core::secure::area
