// The run folder and its port files, read as a program would leave them and as an attacker on the same
// machine might: links, swapped files, folders of others, oversized and malformed contents.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/src/programs/ui/port_file.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace port_file_test {

namespace fs = std::filesystem;
using app::programs::ui::port_file_parse;
using app::programs::ui::port_file_read;

const std::string k_token(43, 'a');

TEST(PortFile, ParseRules) {
    struct Case {
        std::string text;
        bool port_only;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"port":8080})", true, ""},
        {R"({"port":1024})", true, ""},
        {R"({"port":65535})", true, ""},
        {R"({"port":1023})", true, "port_file_port"},
        {R"({"port":65536})", true, "port_file_port"},
        {R"({"port":8080.5})", true, "port_file_port"},
        {R"({"port":"8080"})", true, "port_file_port"},
        {R"({"port":-1})", true, "port_file_port"},
        {R"({})", true, "port_file_port"},
        {R"({"port":8080,"token":")" + k_token + R"("})", true, "port_file_fields"},
        {R"({"port":8080,"extra":1})", false, "port_file_fields"},
        {R"({"port":8080})", false, "port_file_token"},
        {R"({"port":8080,"token":")" + k_token + R"("})", false, ""},
        {R"({"port":8080,"token":")" + k_token + R"(=="})", false, ""},
        {R"({"port":8080,"token":")" + k_token + R"(==="})", false, "port_file_token"},
        {R"({"port":8080,"token":")" + std::string(42, 'a') + R"("})", false, "port_file_token"},
        {R"({"port":8080,"token":")" + std::string(513, 'a') + R"("})", false, "port_file_token"},
        {R"({"port":8080,"token":")" + std::string(42, 'a') + R"(+"})", false, "port_file_token"},
        {R"({"port":8080,"token":5})", false, "port_file_token"},
        {R"({"port":8080,"port":8081})", true, "port_file_json"},
        {R"([8080])", true, "port_file_json"},
        {"not json", true, "port_file_json"},
    };
    for (const auto& c : cases) {
        auto r = port_file_parse(c.text, c.port_only);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " " << (r ? "" : r.error().text());
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().code, c.error) << c.text;
        }
    }
    auto padded = port_file_parse(R"({"port":8080,"token":")" + k_token + R"(=="})", false);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->port, 8080);
    EXPECT_EQ(padded->token, k_token + "==");  // returned as written
}

TEST(PortFile, PathRule) {
    for (const char* ok : {"ui.json", "acme/ui.json", "a.json", "A-b_c.9/x.json"})
        EXPECT_TRUE(app::programs::ui::port_file_path_ok(ok)) << ok;
    for (const char* bad : {"", "/ui.json", "../ui.json", "a/../ui.json", "a\\ui.json", "c:ui.json", "ui.txt",
                            ".json", "-a/ui.json", "a/b/ui.json", "a//ui.json", ".hidden/ui.json"})
        EXPECT_FALSE(app::programs::ui::port_file_path_ok(bad)) << bad;
    EXPECT_FALSE(app::programs::ui::port_file_path_ok(std::string(65, 'a') + ".json"));
}

class RunFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_old = old ? old : "";
        fs::permissions(m_root.path(), fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", m_root.path().c_str(), 1);
    }
    void TearDown() override {
        if (m_old.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    }
    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((*m_run / rel).parent_path());
        std::ofstream(*m_run / rel) << text;
    }
    Result<app::programs::ui::PortFile> read(const std::string& rel, bool port_only = true) {
        return port_file_read(rel, m_run, port_only);
    }

    TempDir m_root;
    std::string m_old;
    std::optional<fs::path> m_run;
};

TEST_F(RunFolder, IsMadePrivateAndRefusedWhenNotOurs) {
    capture_log();
    m_run = app::programs::ui::program_run_dir();
    ASSERT_TRUE(m_run);
    EXPECT_EQ(*m_run, m_root / "velorn/run");
    EXPECT_EQ(fs::status(*m_run).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(m_root / "velorn").permissions() & fs::perms::all, fs::perms::owner_all);
    // A folder of ours that others may enter, as a program makes it with the usual umask: no port
    // file is read from it, and the next preparation closes it again and says so.
    const auto open_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec;
    write("ui.json", R"({"port":8080})");
    for (const auto& folder : {*m_run, m_root / "velorn"}) {
        SCOPED_TRACE(folder.string());
        fs::permissions(folder, open_mode);
        if (folder == *m_run) {
            EXPECT_EQ(read("ui.json").error().code, "ui_endpoint_owner");
        }
        const auto line = "başkalarına açıktı (0755), yeniden 0700 yapıldı: " + folder.string();
        const auto before = count_in(logged_text(), line);
        EXPECT_EQ(app::programs::ui::program_run_dir(), m_run);
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(count_in(logged_text(), line), before + 1);
        EXPECT_EQ(read("ui.json")->port, 8080);
    }
    // A link standing where velorn/ belongs is not followed, and the log says why.
    fs::remove_all(m_root / "velorn");
    fs::create_directories(m_root / "elsewhere/run");
    fs::permissions(m_root / "elsewhere/run", open_mode);
    fs::create_directory_symlink(m_root / "elsewhere", m_root / "velorn");
    EXPECT_FALSE(app::programs::ui::program_run_dir());
    EXPECT_NE(logged_text().find("çalışma klasörü reddedildi: " + (m_root / "velorn").string() + ": klasör değil ya da bağlantı"),
              std::string::npos);
    EXPECT_EQ(fs::status(m_root / "elsewhere/run").permissions() & fs::perms::all, open_mode);  // left as it was
    // A file in its place likewise.
    fs::remove(m_root / "velorn");
    std::ofstream(m_root / "velorn") << "x";
    EXPECT_FALSE(app::programs::ui::program_run_dir());
    EXPECT_TRUE(fs::is_regular_file(m_root / "velorn"));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(app::programs::ui::program_run_dir());
    EXPECT_EQ(port_file_read("ui.json", std::nullopt, true).error().code, "ui_no_runtime");
}

TEST_F(RunFolder, HostileFiles) {
    m_run = app::programs::ui::program_run_dir();
    ASSERT_TRUE(m_run);
    TempDir outside;
    std::ofstream(outside / "ui.json") << R"({"port":8080})";
    write("good/ui.json", R"({"port":8080})");
    EXPECT_EQ(read("good/ui.json")->port, 8080);

    // A port file that is a link, even to a valid file.
    fs::create_symlink(outside / "ui.json", *m_run / "link.json");
    EXPECT_EQ(read("link.json").error().code, "ui_endpoint_owner");
    // A folder link inside the run folder that leads out of it.
    fs::create_directory_symlink(outside.path(), *m_run / "away");
    EXPECT_EQ(read("away/ui.json").error().code, "ui_endpoint_outside");
    // Oversized: 4097 bytes; 4096 is judged on its content.
    write("big.json", std::string(4097, ' '));
    EXPECT_EQ(read("big.json").error().code, "ui_endpoint_owner");
    write("edge.json", R"({"port":8080})" + std::string(4096 - 13, ' '));
    EXPECT_EQ(read("edge.json")->port, 8080);
    // A folder, a FIFO, a file others may change, a missing file.
    fs::create_directories(*m_run / "dir.json");
    EXPECT_EQ(read("dir.json").error().code, "ui_endpoint_owner");
    ASSERT_EQ(::mkfifo((*m_run / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(read("fifo.json").error().code, "ui_endpoint_owner");
    write("open.json", R"({"port":8080})");
    fs::permissions(*m_run / "open.json", fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(read("open.json").error().code, "ui_endpoint_owner");
    EXPECT_EQ(read("missing.json").error().code, "ui_unreachable");
    EXPECT_EQ(read("none/ui.json").error().code, "ui_unreachable");
    // A sub-folder others may write into (a file could be swapped in under our check).
    fs::permissions(*m_run / "good", fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
    EXPECT_EQ(read("good/ui.json").error().code, "ui_endpoint_owner");
    EXPECT_EQ(read("../ui.json").error().code, "ui_bad_endpoint");
    // Content errors come through unchanged.
    write("tok.json", R"({"port":8080})");
    EXPECT_EQ(read("tok.json", false).error().code, "port_file_token");
}

TEST_F(RunFolder, AFileSwappedForALinkAfterAReadIsRefused) {
    m_run = app::programs::ui::program_run_dir();
    ASSERT_TRUE(m_run);
    TempDir outside;
    std::ofstream(outside / "ui.json") << R"({"port":9090})";
    write("ui.json", R"({"port":8080})");
    EXPECT_EQ(read("ui.json")->port, 8080);
    fs::remove(*m_run / "ui.json");
    fs::create_symlink(outside / "ui.json", *m_run / "ui.json");
    EXPECT_EQ(read("ui.json").error().code, "ui_endpoint_owner");
}

}  // namespace port_file_test
}  // namespace velorn::test
