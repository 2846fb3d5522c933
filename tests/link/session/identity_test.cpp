// Identities of both ends of a link. The grants store, the link service state and the application
// environment are process-wide: ctest runs each case in its own process.

#include "core/src/link/session/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/service/link_service.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::session {
namespace {

ctx::Key32 key_of(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return k;
}

api::SessionInfo record_for(std::int64_t device, const ctx::Key32& key) {
    api::SessionInfo r;
    r.peer_device_id = device;
    r.peer_name = "Laptop";
    r.peer_platform = "linux";
    r.peer_public_key = grants::key_text(key);
    r.peer_key_fingerprint = grants::key_fp16(key);
    return r;
}

std::string error_of(const Result<PeerIdentity>& r) { return r ? "ok" : r.error().code; }

TEST(PeerKeyCheck, FingerprintsAndRecord) {
    const auto key = key_of(4);
    auto r = record_for(7, key);
    EXPECT_EQ(error_of(peer_key_check(r, 8, std::nullopt)), "not_member");

    std::string upper = grants::key_fp16(key);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [fp, expect] : std::vector<std::pair<std::string, std::string>>{
             {" " + upper + "\u00a0", "ok"},
             {grants::key_fp16(key).substr(0, 15), "key_mismatch"},
             {grants::key_fp16(key) + "0", "key_mismatch"},
             {"", "key_mismatch"}}) {
        r.peer_key_fingerprint = fp;
        EXPECT_EQ(error_of(peer_key_check(r, 7, std::nullopt)), expect) << fp;
    }
    r.peer_key_fingerprint = grants::key_fp16(key);
    EXPECT_EQ(error_of(peer_key_check(r, 7, grants::key_fp16(key_of(5)))), "key_mismatch");
    EXPECT_EQ(error_of(peer_key_check(r, 7, grants::key_fp16(key))), "ok");

    r.peer_public_key = "AAAA";
    EXPECT_EQ(error_of(peer_key_check(r, 7, std::nullopt)), "no_key");

    auto long_names = record_for(7, key);
    long_names.peer_name.clear();
    for (int i = 0; i < 100; ++i) long_names.peer_name += "\xc3\xa7";  // 100 x "ç"
    long_names.peer_platform = std::string(30, 'p');
    auto peer = peer_key_check(long_names, 7, std::nullopt);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->record.name.size(), 160u);  // 80 characters of two bytes
    EXPECT_EQ(peer->record.platform, std::string(20, 'p'));
    EXPECT_EQ(peer->record.code, grants::kvm_key_fingerprint(key));
    EXPECT_EQ(peer->key, key);
}

TEST(PeerKeyCheck, PinnedKeys) {
    test::TempDir dir;
    const auto key = key_of(4);
    // The LAN allow list knows device 7 with this key and device 9 with another.
    std::ofstream(dir.path() / "link_lan.json") << R"({"devices":{"7":{"pk":")" + grants::key_text(key) +
                                                       R"(","name":"a","platform":"b","at":1},
              "9":{"pk":")" + grants::key_text(key_of(6)) +
                                                       R"(","name":"a","platform":"b","at":1}}})";
    service::link_service_start(dir.path());
    // The grant of device 7 pins another key.
    grants::GrantsFile grants;
    grants::Grant g;
    g.grantee = 7;
    g.grantee_pk = grants::key_text(key_of(5));
    g.grantee_fp16 = grants::key_fp16(key_of(5));
    grants.mine.push_back(g);
    grants::grants_store_set(std::make_shared<grants::GrantsStore>(dir.path(), grants, grants::UsageMap{}));

    EXPECT_EQ(error_of(peer_key_check(record_for(7, key), 7, std::nullopt)),
              "key_changed");  // the grant wins
    EXPECT_EQ(error_of(peer_key_check(record_for(9, key), 9, std::nullopt)), "key_changed");  // the LAN list
    EXPECT_EQ(error_of(peer_key_check(record_for(11, key), 11, std::nullopt)), "ok");  // neither knows it
}

TEST(LinkIdentity, FromTheKeyStore) {
    EXPECT_EQ(link_identity_keypair(3).error().code, "no_env");
    test::TempHome home;
    auto env = std::make_shared<app::link::AppEnvironment>(app::lib::AppDirs{}, nullptr);
    env->update_providers([](app::link::AppEnvironment::Providers& p) {
        p.kvm_identity_key = [](std::int64_t id) -> Result<ctx::Key32> {
            if (id != 3) return fail("keystore_locked");
            return key_of(9);
        };
    });
    ctx::set_core_host(env);
    // The first host set stays for the process: later tests set their own.
    struct Withdraw {
        const ctx::AppEnv* env;
        ~Withdraw() { ctx::withdraw_core_host(env); }
    } withdraw{env.get()};
    EXPECT_EQ(link_identity_keypair(4).error().code, "keystore_locked");
    auto made = link_identity_keypair(3);
    ASSERT_TRUE(made);
    const auto& [identity, public_key] = *made;
    EXPECT_EQ(public_key, noise::KeyPair::from_secret(noise::SecretKey(key_of(9))).public_key);
    EXPECT_EQ(identity.code, grants::kvm_key_fingerprint(public_key));
    EXPECT_EQ(identity.device_id, 3);
    EXPECT_EQ(identity.platform, "linux");
    EXPECT_FALSE(identity.device_name.empty());
}

TEST(PeerFailureCode, Table) {
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"", "peer_offline"},
                                                          {"restart", "peer_offline"},
                                                          {"timeout", "peer_offline"},
                                                          {"keystore_unavailable", "peer_not_ready"},
                                                          {"not_ready", "peer_not_ready"},
                                                          {"rate_limited", "rate_limited"}})
        EXPECT_EQ(peer_failure_code(in), out) << in;
}

}  // namespace
}  // namespace velorn::core::link::session
