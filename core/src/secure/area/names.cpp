#include "core/src/secure/area/names.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

namespace {

std::optional<std::uint8_t> kind_byte(std::string_view kind) {
    if (kind == "file") return 1;
    if (kind == "folder") return 0;
    return std::nullopt;
}

std::vector<std::uint8_t> name_aad(std::uint8_t kind, const Id16& oid) {
    constexpr std::string_view prefix = "vls2|n|";
    std::vector<std::uint8_t> aad(prefix.size() + 1 + oid.size());
    std::copy(prefix.begin(), prefix.end(), aad.begin());
    aad[prefix.size()] = kind;
    std::copy(oid.begin(), oid.end(), aad.begin() + static_cast<std::ptrdiff_t>(prefix.size() + 1));
    return aad;
}

Key32 names_sub_key(const Key32& master) { return hkdf_sha256(master.view(), label::names); }

Result<std::string> seal_name(const Key32& sub, std::string_view name, std::uint8_t kind, const Id16& oid) {
    if (name.empty() || name.size() > 160) return refuse("ad 1–160 bayt olmalı");
    auto sealed = VL_TRY(secure_seal(sub, as_bytes(name), name_aad(kind, oid)));
    return b64url_encode(sealed);
}

std::optional<std::string> decrypt_one(const Key32& sub, const NameIn& item) {
    const auto kind = kind_byte(item.kind);
    if (!kind) return std::nullopt;
    std::optional<Id16> oid;
    if (item.oid && !item.oid->empty()) {
        auto parsed = parse_oid(*item.oid);
        if (!parsed) return std::nullopt;
        oid = *parsed;
    }
    auto sealed = b64url_decode(trim_unicode_space(item.name));
    if (!sealed) return std::nullopt;
    Result<SecretBytes> opened = fail("no_oid");
    if (oid) opened = secure_open(sub, sealed->view(), name_aad(*kind, *oid));
    // Names sealed without the binding stay readable.
    if (!opened) opened = secure_open(sub, sealed->view(), {});
    if (!opened) return std::nullopt;
    std::string name(opened->vec().begin(), opened->vec().end());
    if (!is_utf8(name)) {
        wipe_string(name);
        return std::nullopt;
    }
    return name;
}

}  // namespace

Result<std::string> encrypt_name(const Key32& master, std::string_view name, std::uint8_t kind, const Id16& oid) {
    if (name.empty() || name.size() > 160) return refuse("ad 1–160 bayt olmalı");
    return seal_name(names_sub_key(master), name, kind, oid);
}

Result<std::vector<std::string>> encrypt_names(const Key32& master, const std::vector<NameIn>& items) {
    // The sub-key depends on the master key alone: one derivation serves the whole list.
    const Key32 sub = names_sub_key(master);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        const auto kind = kind_byte(item.kind);
        if (!kind) return refuse("ad türü geçersiz");
        if (!item.oid) return refuse("oid_required");
        const auto oid = VL_TRY(parse_oid(*item.oid));
        out.push_back(VL_TRY(seal_name(sub, item.name, *kind, oid)));
    }
    return out;
}

std::vector<std::optional<std::string>> decrypt_names(const Key32& master, const std::vector<NameIn>& items) {
    const Key32 sub = names_sub_key(master);
    std::vector<std::optional<std::string>> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(decrypt_one(sub, item));
    return out;
}

}  // namespace velorn::core::secure::area
