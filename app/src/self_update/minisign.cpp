#include "app/src/self_update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace velorn::app::self_update {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    text = trim(text);
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The key line of a public-key file's text, or the text itself when it is one line.
std::string_view key_line(std::string_view text) {
    auto lines = lines_of(trim(text));
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) return lines[1];
    return lines.empty() ? std::string_view() : lines[0];
}

Result<MinisignKey> key_from_line(std::string_view line) {
    auto raw = base64(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("update_key_invalid");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    if (sodium_init() < 0) return fail("update_key_invalid", "libsodium");
    if (auto direct = key_from_line(key_line(text))) return direct;
    // The file's text base64-encoded as a whole.
    auto decoded = base64(text);
    if (!decoded) return fail("update_key_invalid");
    return key_from_line(key_line(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
}

Result<std::string> minisign_verify(const MinisignKey& key, std::string_view signature_file,
                                    std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) return fail("signature_invalid", "libsodium");
    const auto lines = lines_of(signature_file);
    constexpr std::string_view k_trusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(k_trusted))
        return fail("signature_invalid", "format");
    auto sig = base64(lines[1]);
    if (!sig || sig->size() != 74) return fail("signature_invalid", "format");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail("signature_invalid", "algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("signature_invalid", "key id");
    const std::uint8_t* signature = sig->data() + 10;

    int bad = 0;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.public_key.data());
    } else {
        bad = crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key.data());
    }
    if (bad != 0) return fail("signature_invalid", "signature");

    const std::string comment(lines[2].substr(k_trusted.size()));
    auto global = base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("signature_invalid", "format");
    std::vector<std::uint8_t> signed_part(signature, signature + crypto_sign_BYTES);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.public_key.data()) != 0)
        return fail("signature_invalid", "trusted comment");
    return comment;
}

}  // namespace velorn::app::self_update
