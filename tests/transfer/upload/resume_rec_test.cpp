// Resume records of chunked uploads: the written form, the MAC and the checks on every read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/src/transfer/upload/resume_rec.hpp"
#include "core/src/transfer/service_host.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::transfer::upload {
namespace {

namespace fs = std::filesystem;

class ResumeRecords : public testing::Test {
protected:
    void SetUp() override {
        env.cache_dir = tmp / "cache";
        env.is_service_host = [](std::string_view url) { return core::transfer::is_service_host(url, "velorn.test"); };
        env.access = &access;
        uploads = *uploads_dir(env);
        std::ofstream(uploads / "up1") << "data";
    }
    ResumeRec record(std::string id = "up1") {
        ResumeRec r;
        r.id = id;
        r.upload_id = "abc-123";
        r.path = (uploads / id).string();
        r.file_name = "rapor \"son\".pdf";
        r.size = 10;
        r.chunk_size = 4;
        r.total_chunks = 3;
        r.api_base = "https://api.velorn.test";
        r.extra_headers = {{"X-Vl-Enc-Meta", "m"}};
        return r;
    }
    test::TempDir tmp;
    test::GrantedPaths access;
    ResumeEnv env;
    fs::path uploads;
};

TEST_F(ResumeRecords, WrittenFormIsCompactAndStable) {
    ResumeRec r = record();
    EXPECT_EQ(write_resume_rec(r),
              "{\"id\":\"up1\",\"uploadId\":\"abc-123\",\"path\":\"" + r.path +
                  "\",\"fileName\":\"rapor \\\"son\\\".pdf\",\"size\":10,\"chunkSize\":4,\"totalChunks\":3,"
                  "\"apiBase\":\"https://api.velorn.test\",\"folderId\":null,\"keep\":false,"
                  "\"extraHeaders\":[[\"X-Vl-Enc-Meta\",\"m\"]]}");
    auto back = read_resume_rec(write_resume_rec(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // The file's stamp, when known, follows the headers; a time before 1970 is negative.
    r.mtime_ns = -1'500'000'000;
    r.dev = 2049;
    r.ino = 18'446'744'073'709'551'615u;
    EXPECT_TRUE(write_resume_rec(r).ends_with(
        "\"extraHeaders\":[[\"X-Vl-Enc-Meta\",\"m\"]],\"mtimeNs\":-1500000000,\"dev\":2049,"
        "\"ino\":18446744073709551615}"))
        << write_resume_rec(r);
    back = read_resume_rec(write_resume_rec(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(read_resume_rec(R"({"id":"a","id":"b"})"));
    EXPECT_FALSE(read_resume_rec(R"({"id":"a"})"));
}

// A record names the user's file and carries the Secure Area's headers; with the staged copies beside
// it, the folder is the user's alone, whatever the umask or an earlier version's folder.
TEST_F(ResumeRecords, TheUploadsFolderIsTheUsersAlone) {
    const mode_t before = ::umask(022);
    ::chmod(uploads.c_str(), 0755);
    ASSERT_TRUE(uploads_dir(env));
    ResumeRec r = record();
    save_resume_rec(env, r);
    ::umask(before);
    for (const fs::path& p : {uploads, uploads / "up1.resume.json"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 077, 0u) << p << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

TEST_F(ResumeRecords, SavedRecordLoadsAndTamperingIsCaught) {
    ResumeRec r = record();
    save_resume_rec(env, r);
    ASSERT_TRUE(r.kid && r.mac);
    auto loaded = load_resume_rec(env, "up1");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(verify_resume_mac(resume_key().kid, *loaded), MacVerdict::Verified);

    // A field no other rule checks, changed in the file.
    ResumeRec changed = *loaded;
    changed.file_name = "other.pdf";
    std::ofstream(uploads / "up1.resume.json") << write_resume_rec(changed);
    EXPECT_EQ(load_resume_rec(env, "up1").error().text(), "geçersiz kayıt");

    // Spaces and another member order do not matter; an unknown member is skipped.
    std::ofstream(uploads / "up1.resume.json")
        << "{ \"extra\": 1, " + write_resume_rec(*loaded).substr(1);
    EXPECT_TRUE(load_resume_rec(env, "up1"));
}

TEST_F(ResumeRecords, ChecksInOrder) {
    struct Case {
        std::function<void(ResumeRec&)> edit;
        std::string want;
    };
    const auto in_secure = [this](std::string name) {
        return [this, name](ResumeRec& r) { r.path = (tmp / "cache/secure" / name).string(); };
    };
    const std::vector<Case> cases{
        {[](ResumeRec& r) { r.id = "other"; }, "geçersiz kayıt"},
        {[](ResumeRec& r) { r.upload_id = "a_b"; }, "geçersiz kayıt"},
        {[](ResumeRec& r) { r.api_base = "http://api.velorn.test"; }, "izin verilmeyen yükleme adresi"},
        {[](ResumeRec& r) { r.api_base = "https://evilvelorn.test"; }, "izin verilmeyen yükleme adresi"},
        {[](ResumeRec& r) { r.chunk_size = 67'108'865; }, "geçersiz parça boyutu"},
        // One-byte chunks of a file of 1,048,577 bytes: more chunks than an upload is cut into.
        {[](ResumeRec& r) { r.size = r.total_chunks = 1'048'577; r.chunk_size = 1; }, "geçersiz parça boyutu"},
        {[](ResumeRec& r) { r.total_chunks = 2; }, "geçersiz parça sayısı"},
        {[this](ResumeRec& r) { r.path = (tmp / "elsewhere").string(); }, "geçersiz kayıt yolu"},
        {[this](ResumeRec& r) { r.path = (uploads / "sub/up1").string(); }, "geçersiz kayıt yolu"},
        {[this](ResumeRec& r) { r.path = (uploads / "x.resume.json").string(); }, "geçersiz kayıt yolu"},
        // In the secure folder only the encrypted copy of a staged upload.
        {in_secure("pv-0123456789abcdef"), "geçersiz kayıt yolu"},
        {in_secure("up-0123456789ABCDEF"), "geçersiz kayıt yolu"},
        {in_secure("up-0123"), "geçersiz kayıt yolu"},
        {in_secure("x/up-0123456789abcdef"), "geçersiz kayıt yolu"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ResumeRec r = record();
        cases[i].edit(r);
        auto checked = check_resume_rec(env, "up1", r);
        ASSERT_FALSE(checked) << "case " << i;
        EXPECT_EQ(checked.error().text(), cases[i].want) << "case " << i;
    }
    ResumeRec work = record();
    in_secure("up-0123456789abcdef")(work);
    EXPECT_TRUE(check_resume_rec(env, "up1", work));
    EXPECT_EQ(resume_rec_path(env, std::string(65, 'a')).error().text(), "geçersiz id");
    EXPECT_EQ(resume_rec_path(env, "a.b").error().text(), "geçersiz id");
    EXPECT_EQ(load_resume_rec(env, "nothing").error().text(), "kayıt yok");
}

TEST_F(ResumeRecords, EarlierRunsKeptFileNeedsAGrant) {
    const fs::path own = tmp / "mine.bin";
    std::ofstream(own) << "x";
    ResumeRec r = record();
    r.keep = true;
    r.path = own.string();
    // No kid and mac: as a record of an earlier run.
    EXPECT_EQ(check_resume_rec(env, "up1", r).error().text(), "geçersiz kayıt yolu");
    access.grant(own);
    EXPECT_TRUE(check_resume_rec(env, "up1", r));
}

TEST_F(ResumeRecords, ListingSkipsWhatFailsAndDiscardKeepsUserFiles) {
    ResumeRec good = record();
    save_resume_rec(env, good);
    std::ofstream(uploads / "up2") << "x";
    ResumeRec gone = record("up2");
    save_resume_rec(env, gone);
    fs::remove(uploads / "up2");
    std::ofstream(uploads / "renamed.resume.json") << write_resume_rec(good);
    const auto listed = list_resumable_uploads(env);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "up1");

    discard_upload_local(env, good);
    EXPECT_FALSE(fs::exists(uploads / "up1"));
    EXPECT_FALSE(fs::exists(uploads / "up1.resume.json"));

    const fs::path own = tmp / "mine.bin";
    std::ofstream(own) << "x";
    ResumeRec kept = record("up3");
    kept.keep = true;
    kept.path = own.string();
    discard_upload_local(env, kept);
    EXPECT_TRUE(fs::exists(own));
}

// A record of many gigabytes in the uploads folder (sparse here) is not taken into memory, in a child
// whose memory may grow by 256 MiB at most: it loads as no record, the listing passes over it to the
// record beside it, and it stays where it is.
TEST_F(ResumeRecords, AHugeRecordIsReadNoFurther) {
    ResumeRec good = record();
    save_resume_rec(env, good);
    const auto huge = uploads / "up9.resume.json";
    velorn::test::write_huge_sparse(huge, "{");
    const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
        if (load_resume_rec(env, "up9")) return 3;
        const auto listed = list_resumable_uploads(env);
        return listed.size() == 1 && listed[0].id == "up1" ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "3: the record loaded; 4: the listing is wrong; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    EXPECT_EQ(fs::file_size(huge), std::uintmax_t{64} << 30);
}

TEST(ExtraHeaders, OnlyXVlKept) {
    const HeaderPairs in{{"Authorization", "Bearer t"}, {"X-Vl-Enc-Meta", "a"}, {"x-vl-k", "b"}, {"X-V", "c"}};
    EXPECT_EQ(extra_vl_headers(in), (HeaderPairs{{"X-Vl-Enc-Meta", "a"}, {"x-vl-k", "b"}}));
}

}  // namespace
}  // namespace velorn::app::transfer::upload
