#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "app/src/pdfview/pdfview.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test_ext_bridge {
namespace pdfview_test {

namespace fs = std::filesystem;

shell::SchemeResponse ask(const std::string& path, const std::string& method = "GET", const std::string& label = "main") {
    shell::SchemeRequest r;
    r.scheme = "vlpdf";
    r.uri = "vlpdf://localhost" + path;
    r.path = path;
    r.method = method;
    r.window_label = label;
    return app::pdfview::pdfview_answer(r);
}

std::string header(const shell::SchemeResponse& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return "";
}

TEST(PdfViewScheme, FilesRefusalsAndHeaders) {
    struct Case {
        std::string path, method, label;
        int status;
        std::string type, body_start;
    };
    const std::vector<Case> cases = {
        {"/", "GET", "main", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/viewer.html?x=1", "GET", "pip-acme", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/Viewer.html", "GET", "main", 404, "text/plain", "not found"},
        {"/pdf.min.mjs", "GET", "main", 200, "text/javascript; charset=utf-8", ""},
        {"/wasm/jbig2.wasm", "GET", "main", 200, "application/wasm", std::string("\0asm", 4)},
        {"/standard_fonts/LiberationSans-Regular.ttf", "GET", "main", 200, "font/ttf", ""},
        {"/iccs/LICENSE", "GET", "main", 404, "text/plain", "not found"},
        {"/standard_fonts/", "GET", "main", 404, "text/plain", "not found"},
        {"/LICENSE", "HEAD", "main", 200, "text/plain; charset=utf-8", ""},
        {"/viewer.html", "POST", "main", 405, "text/plain", ""},
        {"/viewer.html", "GET", "scene-1", 403, "text/plain", "forbidden"},
    };
    for (const auto& c : cases) {
        const auto r = ask(c.path, c.method, c.label);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        if (c.method == "HEAD" || c.status == 405) {
            EXPECT_TRUE(r.body.empty()) << c.path;
        }
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path;
        EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << c.path;
        EXPECT_EQ(header(r, "access-control-allow-origin"), "*") << c.path;
        EXPECT_EQ(header(r, "referrer-policy"), "no-referrer");
        EXPECT_EQ(header(r, "cache-control"), "no-cache");
        EXPECT_EQ(header(r, "x-dns-prefetch-control"), "off");
        EXPECT_TRUE(header(r, "content-security-policy").starts_with("default-src 'none'; script-src vlpdf://localhost/ "))
            << c.path;
    }
    // The vendored library is served whole.
    EXPECT_GT(ask("/pdf.worker.min.mjs").body.size(), 1'000'000u);
}

TEST(PdfViewNames, SafeNames) {
    for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
             {"Rapor: 2024/05.PDF", "Rapor_ 2024_05.pdf"},
             {"..pdf", "belge.pdf"},
             {"çizim.pdf", "çizim.pdf"},
             {"", "belge.pdf"},
             {"  a.pdf.pdf ", "a.pdf"},
             {"../../etc/passwd", "etc_passwd.pdf"},
             {std::string(100, 'x'), std::string(80, 'x') + ".pdf"},
             {"a\nb\x01", "a_b.pdf"},
         })
        EXPECT_EQ(app::pdfview::pdfview_safe_name(given), want) << given;
}

class PdfOpenSystem : public ::testing::Test {
  protected:
    std::unique_ptr<test::AppHarness> harness = std::make_unique<test::AppHarness>();

    test::CallAnswer open(std::string body, std::optional<std::string> name = std::nullopt, const std::string& label = "main",
                          bool raw = true) {
        shell::InvokeCall c;
        c.command = "pdf_open_system";
        c.window_label = label;
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}};
        if (name) c.headers.push_back({"x-name", *name});
        c.body = std::move(body);
        c.raw = raw;
        return harness->shell().send(std::move(c));
    }
    fs::path folder() { return harness->app().dirs().runtime / "pdf"; }
};

TEST_F(PdfOpenSystem, ChecksNamesAndFolder) {
    std::string late(1019, ' ');
    late += "%PDF-1.7";
    std::string too_late(1020, ' ');
    too_late += "%PDF-1.7";
    struct Case {
        std::string body;
        std::optional<std::string> name;
        std::string label;
        bool raw;
        std::string answer;  // the error, or the file name after the random prefix
    };
    const std::vector<Case> cases = {
        {"%PDF", std::nullopt, "main", true, "\"not_pdf\""},
        {too_late, std::nullopt, "main", true, "\"not_pdf\""},
        {"%PDF-1.4", std::nullopt, "pip-x", true, "\"forbidden\""},
        {"{}", std::nullopt, "main", false, "\"raw_body_expected\""},
        {late, std::nullopt, "main", true, "belge.pdf"},
        {"%PDF-1.4 x", "%C3%A7izim.pdf", "main", true, "çizim.pdf"},
        {"%PDF-1.4 y", "Rapor%3A 2024%2F05.PDF", "main", true, "Rapor_ 2024_05.pdf"},
        {"%PDF-1.4 z", "bad\x01name", "main", true, "belge.pdf"},
    };
    for (const auto& c : cases) {
        const auto before = harness->shell().opened_paths().size();
        const auto a = open(c.body, c.name, c.label, c.raw);
        if (c.answer.starts_with('"')) {
            EXPECT_FALSE(a.resolved) << c.answer;
            EXPECT_EQ(a.json, c.answer);
            EXPECT_EQ(harness->shell().opened_paths().size(), before);
            continue;
        }
        ASSERT_TRUE(a.resolved) << a.json;
        const auto opened = harness->shell().opened_paths();
        ASSERT_EQ(opened.size(), before + 1);
        const fs::path p = opened.back();
        EXPECT_EQ(p.parent_path(), folder());
        const std::string file = p.filename().string();
        ASSERT_GT(file.size(), 9u);
        EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), 8u) << file;
        EXPECT_EQ(file.substr(9), c.answer);
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Copies older than a day go at the next call; younger ones stay.
    const auto age = [&](const char* name, int hours) {
        const fs::path p = folder() / name;
        std::ofstream(p) << "x";
        const time_t t = ::time(nullptr) - hours * 3600;
        utimbuf times{t, t};
        ASSERT_EQ(::utime(p.c_str(), &times), 0);
    };
    age("old.pdf", 25);
    age("young.pdf", 23);
    ASSERT_TRUE(open("%PDF-1.4").resolved);
    EXPECT_FALSE(fs::exists(folder() / "old.pdf"));
    EXPECT_TRUE(fs::exists(folder() / "young.pdf"));

    // A link put in the folder's place is never written through.
    fs::remove_all(folder());
    const fs::path elsewhere = harness->root().path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder());
    EXPECT_FALSE(open("%PDF-1.4").resolved);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace pdfview_test
}  // namespace velorn::test_ext_bridge
