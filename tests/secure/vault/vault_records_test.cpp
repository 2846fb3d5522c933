// The vaults' records the Secure Area screen keeps through the back end: put, replaced by name in its
// place, removed, kept in a private file; a record of any other shape refused with nothing written; a
// file that cannot be read as records moved aside, never written over.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/src/secure/vault/records.hpp"
#include "core/src/secure/vault/vault_state.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::secure::vault {
namespace {

using nlohmann::json;

std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class VaultRecordsTest : public ::testing::Test {
protected:
    test::AppHarness h{{.before_setup = [](app::lib::App& app) {
        app.states().manage(std::make_shared<core::secure::vault::VaultState>(core::secure::vault::Argon2Params{8192, 1, 1}));
    }}};

    std::filesystem::path file() { return h.app().dirs().data / "vaults.json"; }
    json ok(const std::string& cmd, const json& args) {
        auto a = h.call(cmd, args.dump());
        EXPECT_TRUE(a.resolved) << cmd << ": " << a.json;
        return json::parse(a.json);
    }
    // A record as the screen makes it, its envelope from vault_create.
    json record(const std::string& name, const std::string& label) {
        const json made = ok("vault_create", {{"name", name}, {"passphrase", "parola-123"}, {"plaintext", label}});
        return {{"name", name}, {"label", label}, {"kdf", made["kdf"]}, {"ciphertext", made["ciphertext"]},
                {"secrets", json::array()}};
    }
};

TEST_F(VaultRecordsTest, PutReplacesByNameInItsPlaceAndRemoves) {
    EXPECT_EQ(ok("vault_records", json::object()), json::array());
    EXPECT_FALSE(std::filesystem::exists(file()));
    json a = record("v-a", "Ev"), b = record("v-b", "<b>İş</b> שלום");
    EXPECT_TRUE(ok("vault_record_put", {{"record", a}}).is_null());
    EXPECT_TRUE(ok("vault_record_put", {{"record", b}}).is_null());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A secret added: the same record replaced where it stands, members kept in their order, others dropped.
    a["secrets"].push_back({{"sealed", "c2VhbGVk"}, {"label", "parola"}, {"id", "s-1"}, {"extra", 1}});
    a["extra"] = "gone";
    ok("vault_record_put", {{"record", a}});
    const json list = ok("vault_records", json::object());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "v-a");
    EXPECT_EQ(list[0]["secrets"], json::parse(R"([{"id":"s-1","label":"parola","sealed":"c2VhbGVk"}])"));
    EXPECT_FALSE(list[0].contains("extra"));
    EXPECT_EQ(list[1], b);
    // The kept envelope still opens its vault.
    ok("vault_lock", {{"name", "v-b"}});
    EXPECT_EQ(ok("vault_unlock", {{"name", "v-b"}, {"kdf", list[1]["kdf"]}, {"ciphertext", list[1]["ciphertext"]},
                                  {"passphrase", "parola-123"}}),
              "<b>İş</b> שלום");

    EXPECT_TRUE(ok("vault_record_remove", {{"name", "v-a"}}).is_null());
    EXPECT_TRUE(ok("vault_record_remove", {{"name", "never-kept"}}).is_null());
    EXPECT_EQ(ok("vault_records", json::object()), json::array({b}));
}

TEST_F(VaultRecordsTest, ARecordOfAnotherShapeIsRefusedAndNothingWritten) {
    const json good = record("v-good", "Ev");
    ok("vault_record_put", {{"record", good}});
    const std::string before = bytes_of(file());
    const auto with = [&](const char* key, json value) {
        json r = good;
        r[key] = std::move(value);
        return r;
    };
    json without_kdf = good;
    without_kdf.erase("kdf");
    json twice = good;
    twice["secrets"] = json::array({{{"id", "s"}, {"label", ""}, {"sealed", "x"}}, {{"id", "s"}, {"label", ""}, {"sealed", "y"}}});
    const std::vector<std::pair<std::string, json>> cases = {
        {"not an object", json::array({good})},
        {"empty name", with("name", "")},
        {"capital", with("name", "V-good")},
        {"slash", with("name", "../x")},
        {"long name", with("name", std::string(65, 'a'))},
        {"name a number", with("name", 7)},
        {"no kdf", without_kdf},
        {"kdf not an envelope", with("kdf", json{{"v", 1}})},
        {"ciphertext not text", with("ciphertext", json::array())},
        {"label too long", with("label", std::string(1001, 'x'))},
        {"secrets not a list", with("secrets", json::object())},
        {"a secret not an object", with("secrets", json::array({"s"}))},
        {"a secret without sealed", with("secrets", json::array({{{"id", "s"}, {"label", ""}}}))},
        {"a secret with an empty id", with("secrets", json::array({{{"id", ""}, {"label", ""}, {"sealed", "x"}}}))},
        {"two secrets of one id", twice},
    };
    for (const auto& [what, r] : cases) {
        auto a = h.call("vault_record_put", json{{"record", r}}.dump());
        EXPECT_FALSE(a.resolved) << what;
        EXPECT_TRUE(a.json.find("bad_record") != std::string::npos) << what << ": " << a.json;
    }
    EXPECT_EQ(bytes_of(file()), before);
}

TEST_F(VaultRecordsTest, AnUnreadableFileIsMovedAsideNotWrittenOver) {
    const json good = record("v-good", "Ev");
    for (const std::string& text : {std::string("{not json"), std::string(R"({"name":"v-x"})"),
                                    std::string(R"([{"name":"v-x","label":"x"}])")}) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(ok("vault_records", json::object()), json::array()) << text;
        EXPECT_FALSE(std::filesystem::exists(file())) << text;
        const auto aside = file().parent_path() / "vaults.json.corrupt-1";
        ASSERT_TRUE(std::filesystem::exists(aside)) << text;
        EXPECT_EQ(bytes_of(aside), text);
        std::filesystem::remove(aside);
    }
    // After one is moved aside, a put starts a new file with only what it puts.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << "[1]";
    ok("vault_record_put", {{"record", good}});
    EXPECT_EQ(ok("vault_records", json::object()), json::array({good}));
    EXPECT_EQ(bytes_of(file().parent_path() / "vaults.json.corrupt-1"), "[1]");
}

// A file of many gigabytes in the records' place (a damaged disk, another program) is not taken into
// memory: the list fails "too_large" and the file stays where it is, unread. The read runs in a child
// whose memory may grow by 512 MiB at most; the file is sparse.
TEST(VaultRecordsFile, AHugeFileIsRefusedUnreadAndKept) {
    test::TempDir dir;
    const auto file = dir / "vaults.json";
    constexpr std::uintmax_t k_huge = velorn::test::k_huge_sparse_bytes;
    velorn::test::write_huge_sparse(file, "[");
    const int status = test::run_with_memory_limit(std::size_t{512} << 20, [&] {
        VaultRecords records(file);
        auto listed = records.list();
        return !listed && listed.error().code == "too_large" ? 0 : 3;
    });
    ASSERT_EQ(status, 0) << "3: the list did not fail too_large; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    EXPECT_EQ(std::filesystem::file_size(file), k_huge);
    EXPECT_FALSE(std::filesystem::exists(dir / "vaults.json.corrupt-1"));
}

// Nor is such a file written: a put that would make the records larger than a read takes fails
// "too_large", and the records already kept stay as they were.
TEST_F(VaultRecordsTest, APutPastTheFilesBoundIsRefused) {
    const json small = record("v-a", "Ev");
    ok("vault_record_put", {{"record", small}});
    const std::string before = bytes_of(file());
    json big = record("v-b", "İş");
    const std::string sealed(k_max_sealed_bytes, 'A');
    for (std::uint64_t i = 0; i * k_max_sealed_bytes <= k_max_records_file_bytes; ++i)
        big["secrets"].push_back({{"id", "s-" + std::to_string(i)}, {"label", ""}, {"sealed", sealed}});
    const auto a = h.call("vault_record_put", json{{"record", big}}.dump());
    EXPECT_FALSE(a.resolved);
    EXPECT_NE(a.json.find("too_large"), std::string::npos) << a.json;
    EXPECT_TRUE(bytes_of(file()) == before) << "the file was written";  // not printed: it may be large
    const json listed = ok("vault_records", json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], small);
}

}  // namespace
}  // namespace velorn::app::secure::vault
