#pragma once
// A test signing key, release records signed with it, and small packages built from a manifest.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/ext/canon.hpp"
#include "core/src/ext/release.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/ext/pkg/zip_builder.hpp"

namespace velorn::test_ext_pkg {

using OJson = nlohmann::ordered_json;

inline constexpr std::string_view k_test_key_id = "0123456789abcdef";

struct TestSigner {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

    explicit TestSigner(std::uint8_t seed_byte = 7) {
        if (sodium_init() < 0) std::abort();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    std::string public_b64() const { return core::secret_store::b64_encode(pk); }
    core::ext::TrustedKey trusted(std::string key_id = std::string(k_test_key_id)) const {
        return *core::ext::parse_signing_key(key_id, public_b64());
    }
    std::string sign_bytes(const std::string& msg) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                             sk.data());
        return core::secret_store::b64_encode(sig);
    }
    core::ext::Signed sign(const OJson& release, std::string key_id = std::string(k_test_key_id)) const {
        return {release, sign_bytes(*core::ext::canonical_json_bytes(release)), std::move(key_id)};
    }
};

inline OJson test_manifest(const std::string& id = "acme.notes-plus", const std::string& version = "1.2.3") {
    OJson m = OJson::parse(R"({
        "name": "Notes Plus", "apiVersion": 1,
        "description": {"tr": "Not defteri"}, "storeCategory": "productivity",
        "icon": "icon.svg", "entry": {"ui": "index.html"},
        "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}]})");
    OJson out = OJson::object();
    out["id"] = id;
    out["version"] = version;
    for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = it.value();
    return out;
}

// velorn.json, icon.svg, index.html and `extra`.
inline std::vector<ZipEntry> package_entries(const OJson& manifest, std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> e = {{.name = "velorn.json", .data = manifest.dump()},
                               {.name = "icon.svg", .data = "<svg/>"},
                               {.name = "index.html", .data = "<!doctype html><p>hi</p>", .deflate = true}};
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
}

inline std::string bytes_of(const std::vector<ZipEntry>& entries) { return build_zip(entries); }

inline std::span<const std::uint8_t> as_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The record that vouches for `zip` with the manifest's id and version.
inline OJson release_for(const std::string& zip, const OJson& manifest) {
    OJson r = OJson::object();
    r["id"] = manifest["id"];
    r["version"] = manifest["version"];
    r["sha256"] = core::transfer::sha256_hex(zip);
    r["size"] = zip.size();
    r["trust"] = "verified";
    r["permissions"] = OJson::array();
    r["netHosts"] = OJson::array();
    r["issuedAt"] = "2026-12-18T05:00:00Z";
    if (manifest.contains("minAppVersion")) r["minAppVersion"] = manifest["minAppVersion"];
    return r;
}

inline core::ext::Release release_record(const OJson& r) { return *core::ext::release_from_json(r); }

}  // namespace velorn::test_ext_pkg
