// Encrypted names: bound to kind and object id, older unbound names still read, lists all or nothing.

#include <gtest/gtest.h>

#include "core/src/secure/area/names.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"

namespace velorn::core::secure::area {
namespace {

TEST(SecureNames, BindingDecidesWhatReads) {
    const Key32 master = random_key32();
    const std::string oid = oid_text(random_id16());
    const std::string other = oid_text(random_id16());
    auto enc = encrypt_names(master, {{"rapor.pdf", "file", oid}, {"rapor.pdf", "file", oid}});
    ASSERT_TRUE(enc);
    EXPECT_NE((*enc)[0], (*enc)[1]);
    // Unbound (legacy) name: sealed under the names key without associated data.
    const Key32 sub = hkdf_sha256(master.view(), label::names);
    const std::string legacy = b64url_encode(*secure_seal(sub, as_bytes(std::string("eski.txt")), {}));

    const auto out = decrypt_names(master, {
                                               {(*enc)[0], "file", oid},
                                               {" " + (*enc)[1] + "\n", "file", " " + oid},
                                               {(*enc)[0], "folder", oid},
                                               {(*enc)[0], "file", other},
                                               {(*enc)[0], "file", std::nullopt},
                                               {(*enc)[0], "File", oid},
                                               {legacy, "folder", oid},
                                               {legacy, "file", ""},
                                               {"!!!", "file", oid},
                                           });
    const std::vector<std::optional<std::string>> want = {"rapor.pdf", "rapor.pdf", std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt, "eski.txt", "eski.txt",
                                                          std::nullopt};
    EXPECT_EQ(out, want);
    EXPECT_EQ(decrypt_names(random_key32(), {{(*enc)[0], "file", oid}})[0], std::nullopt);
}

TEST(SecureNames, ListRefusals) {
    const Key32 master = random_key32();
    const std::string oid = oid_text(random_id16());
    struct Case {
        std::vector<NameIn> items;
        std::string error;
    };
    const std::string accents(160, 'a');
    std::string two_byte;
    for (int i = 0; i < 81; ++i) two_byte += "\xc3\xa7";
    const std::vector<Case> cases = {
        {{{"a", "file", oid}, {"b", "file", std::nullopt}, {"c", "file", oid}}, "oid_required"},
        {{{"a", "File", oid}}, "ad türü geçersiz"},
        {{{"a", "file", ""}}, "oid geçersiz"},
        {{{"", "file", oid}}, "ad 1–160 bayt olmalı"},
        {{{accents + "a", "file", oid}}, "ad 1–160 bayt olmalı"},
        {{{two_byte, "folder", oid}}, "ad 1–160 bayt olmalı"},
    };
    for (const auto& c : cases) {
        auto r = encrypt_names(master, c.items);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_TRUE(encrypt_names(master, {{accents, "file", oid}, {two_byte.substr(2), "folder", oid}}));
    EXPECT_TRUE(encrypt_names(master, {})->empty());
    EXPECT_TRUE(decrypt_names(master, {}).empty());
}

}  // namespace
}  // namespace velorn::core::secure::area
