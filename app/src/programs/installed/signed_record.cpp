#include "app/src/programs/installed/signed_record.hpp"

#include <sodium.h>

#include <set>
#include <vector>

#include "app/src/programs/installed/record_tree.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::programs::installed {
namespace {

std::optional<std::vector<unsigned char>> strict_base64(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_init() < 0) return std::nullopt;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The typed reading: required keys with their types, repeated keys refused, others kept only in raw.
Result<PackageRecord> read_package_record(std::string_view text) {
    auto unreadable = [&](std::size_t at, const std::string& what) {
        return fail(Error::message("paket kaydı çözülemedi: " + tree_error_text(text, at, what)));
    };
    auto tree = read_record_tree(text);
    if (!tree) return fail(Error::message("paket kaydı çözülemedi: " + tree.error().detail));
    if (tree->kind != TreeNode::Kind::Object) return unreadable(tree->end, "invalid type: expected struct Record");
    PackageRecord r;
    std::set<std::string> seen;
    bool has_size = false;
    for (const auto& [k, v] : tree->members) {
        if (!seen.insert(k).second) return unreadable(v.end, "duplicate field `" + k + "`");
        std::string* text_field = k == "kind"       ? &r.kind
                                  : k == "id"       ? &r.id
                                  : k == "version"  ? &r.version
                                  : k == "platform" ? &r.platform
                                  : k == "fileName" ? &r.fileName
                                  : k == "sha256"   ? &r.sha256
                                                    : nullptr;
        if (text_field) {
            if (v.kind != TreeNode::Kind::String) return unreadable(v.end, "invalid type: expected a string");
            *text_field = v.text;
        } else if (k == "minOsVersion" || k == "issuedAt") {
            if (v.kind == TreeNode::Kind::Null) continue;
            if (v.kind != TreeNode::Kind::String) return unreadable(v.end, "invalid type: expected a string");
            (k == "minOsVersion" ? r.minOsVersion : r.issuedAt) = v.text;
        } else if (k == "size") {
            if (v.kind != TreeNode::Kind::Unsigned) return unreadable(v.end, "invalid type: expected u64");
            r.size = v.unsigned_value;
            has_size = true;
        }
    }
    for (const char* req : {"kind", "id", "version", "platform", "fileName", "size", "sha256"})
        if (!seen.contains(req)) return unreadable(tree->end, std::string("missing field `") + req + "`");
    (void)has_size;
    r.raw = tree->to_json();
    return r;
}

}  // namespace

std::optional<SigningKey> parse_program_signing_key(std::string_view base64) {
    auto bytes = strict_base64(trim_unicode_space(base64));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SigningKey k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
}

std::optional<std::string> program_platform_ext(std::string_view platform) {
    static const std::pair<std::string_view, std::string_view> k_exts[] = {
        {"windows-msi", "msi"},   {"windows-exe", "exe"},         {"windows-exe-arm64", "exe"},
        {"windows-msix", "msix"}, {"macos-dmg", "dmg"},           {"linux-appimage", "appimage"},
        {"linux-deb", "deb"},     {"linux-rpm", "rpm"},           {"linux-pacman", "pkg.tar.zst"},
        {"android-apk", "apk"},
    };
    for (const auto& [tag, ext] : k_exts)
        if (tag == platform) return std::string(ext);
    return std::nullopt;
}

bool program_package_file_name_ok(std::string_view name, std::string_view platform) {
    const auto ext = program_platform_ext(platform);
    if (!ext) return false;
    const std::string suffix = "." + *ext;
    if (name.empty() || name.size() > 200 || suffix.size() >= name.size()) return false;
    if (name.front() == '.' || !is_utf8(name)) return false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(name, i, len);
        if (c == '/' || c == '\\' || c == ':' || c < 32 || (c >= 127 && c <= 159)) return false;
        i += len;
    }
    std::string lower(name.substr(name.size() - suffix.size()));
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == suffix;
}

Result<PackageRecord> program_signed_record_check(std::string_view record_text, std::string_view signature_text,
                                                  const SigningKey& key, std::string_view id,
                                                  std::string_view version, std::string_view platform) {
    auto sig = strict_base64(trim_unicode_space(signature_text));
    if (!sig) return fail(Error::message("imza base64 değil"));
    if (sig->size() != crypto_sign_BYTES) return fail(Error::message("imza 64 bayt değil"));
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(record_text.data()),
                                    record_text.size(), key.data()) != 0)
        return fail(Error::message("Paket imzası geçersiz; kurulmadı"));
    auto r = VL_TRY(read_package_record(record_text));
    if (r.kind != "program-package") return fail(Error::message("paket kaydı türü yanlış"));
    if (r.id != id || r.version != version || r.platform != platform)
        return fail(Error::message("paket kaydı istenen programla uyuşmuyor"));
    if (!program_platform_ext(r.platform)) return fail(Error::message("bilinmeyen platform"));
    if (r.size < 1 || r.size > (std::uint64_t{1} << 31)) return fail(Error::message("paket boyutu geçersiz"));
    bool hex = r.sha256.size() == 64;
    for (char c : r.sha256) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) return fail(Error::message("paket özeti geçersiz"));
    if (!program_package_file_name_ok(r.fileName, r.platform)) return fail(Error::message("paket dosya adı geçersiz"));
    return r;
}

}  // namespace velorn::app::programs::installed
