#include "core/src/secure/area/wrapping.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/src/base/utf8.hpp"
#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

namespace {

// Unicode character classes from the C library's UTF-8 tables (ASCII rules where they are missing).
locale_t unicode_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

std::u32string scalars(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

}  // namespace

int password_strength(std::string_view password) {
    const std::u32string chars = scalars(password);
    const locale_t loc = unicode_ctype();
    bool lower = false, upper = false, digit = false, other = false;
    for (char32_t c : chars) {
        const auto w = static_cast<wint_t>(c);
        const bool is_lower = loc != nullptr ? iswlower_l(w, loc) != 0 : (c >= 'a' && c <= 'z');
        const bool is_upper = loc != nullptr ? iswupper_l(w, loc) != 0 : (c >= 'A' && c <= 'Z');
        const bool is_alnum = loc != nullptr ? iswalnum_l(w, loc) != 0
                                             : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        lower |= is_lower;
        upper |= is_upper;
        digit |= c >= '0' && c <= '9';
        other |= !is_alnum;
    }
    const std::size_t n = chars.size();
    const int classes = int(lower) + int(upper) + int(digit) + int(other);
    int score = 1 + (n >= 8 ? 1 : 0) + (n >= 12 ? 1 : 0) + (n >= 16 ? 1 : 0) - (classes < 3 ? 1 : 0);
    return score;
}

Result<PasswordWrap> wrap_with_password(const Key32& master, std::string_view password) {
    if (char_count(password) < 8) return refuse("parola en az 8 karakter olmalı");
    if (password_strength(password) <= 1) return refuse("weak_password");
    std::array<std::uint8_t, 16> salt{};
    random_fill(salt.data(), salt.size());
    nlohmann::ordered_json kdf;
    kdf["alg"] = "argon2id";
    kdf["v"] = 1;
    kdf["salt"] = b64_encode(salt);
    kdf["params"] = {{"m", 65536}, {"t", 3}, {"p", 1}};
    const Key32 key = VL_TRY(parse_kdf(nlohmann::json(kdf), as_bytes(password)));
    auto wrapped = VL_TRY(seal_key_envelope(key, master));
    return PasswordWrap{std::move(kdf), std::move(wrapped)};
}

Key32 recovery_wrapping_key(const Key32& recovery_key) { return hkdf_sha256(recovery_key.view(), label::recovery_wrap); }

Result<RecoveryWrap> wrap_with_recovery(const Key32& master) {
    Key32 recovery = random_key32();
    const Key32 key = recovery_wrapping_key(recovery);
    auto wrapped = VL_TRY(seal_key_envelope(key, master));
    return RecoveryWrap{std::move(wrapped), std::move(recovery)};
}

Result<Key32> parse_device_public_key(std::string_view text) {
    auto bytes = b64_decode(trim_unicode_space(text));
    if (!bytes) return refuse("cihaz anahtarı bozuk");
    if (bytes->size() != 32) return refuse("cihaz anahtarı 32 bayt olmalı");
    return Key32(bytes->view());
}

Result<std::string> wrap_for_device(const Key32& master, std::string_view device_public_key) {
    const Key32 peer = VL_TRY(parse_device_public_key(device_public_key));
    const Key32 ephemeral = random_key32();
    const Key32 ephemeral_public = x25519_public(ephemeral);
    const auto shared = x25519_shared(ephemeral, peer);
    if (!shared) return refuse("cihaz anahtarı geçersiz");
    const Key32 key = hkdf_sha256(shared->view(), label::device_wrap);
    auto sealed = VL_TRY(secure_seal(key, master.view(), {}));
    std::vector<std::uint8_t> out(ephemeral_public.view().begin(), ephemeral_public.view().end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return b64_encode(out);
}

Result<Key32> open_device_wrap(const Key32& device_secret, std::string_view wrap) {
    auto bytes = b64_decode(trim_unicode_space(wrap));
    if (!bytes || bytes->size() < 60) return refuse("bozuk cihaz zarfı");
    const Key32 ephemeral_public(bytes->view().first(32));
    // A low-order point gives an all-zero secret; such a wrap cannot have been made by a real device.
    const auto shared = x25519_shared(device_secret, ephemeral_public);
    if (!shared) return refuse(text::open_failed);
    const Key32 key = hkdf_sha256(shared->view(), label::device_wrap);
    auto opened = VL_TRY(secure_open(key, bytes->view().subspan(32), {}));
    if (opened.size() != 32) return refuse(text::bad_key_size);
    return Key32(opened.view());
}

Key32 master_key_id(const Key32& master) { return hkdf_sha256(master.view(), label::master_key_id); }

std::string fingerprint_code(const Key32& device_public) {
    return format_verify_code(secure_derive({as_bytes(label::fingerprint), device_public.view()}));
}

std::string grant_verify_code(const Key32& device_public, const Key32& mk_id) {
    return format_verify_code(secure_derive({as_bytes(label::verify), device_public.view(), mk_id.view()}));
}

}  // namespace velorn::core::secure::area
