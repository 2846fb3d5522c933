// SSH command and SFTP jobs from acceptance to their end against the real sshd and the stand-in's
// storage: output captured within its bound, each SFTP kind with its refusals, transfers with My Files
// streamed through a private folder that is gone afterwards, a time-out that ends the remote command,
// and no password in any event, result or log line.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "app/src/agent/jobs/dispatch_plan.hpp"
#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/sftp_job.hpp"
#include "app/src/agent/jobs/ssh_job.hpp"
#include "app/src/agent/jobs/staging_budget.hpp"
#include "app/src/agent/jobs/storage_transfer.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/agent/agent_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::agent::jobs {
namespace ssh_job_test {

using nlohmann::json;
using nlohmann::ordered_json;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string b64(const std::string& bytes) {
    return core::secret_store::b64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string unb64(const std::string& text) {
    auto bytes = core::secret_store::b64_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

// Makes a file or folder made here the server account's, as if it had made it.
void own(const std::filesystem::path& p) {
    const passwd* user = ::getpwnam(env("VELORN_SSHD_USER").c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0) << p;
}

std::string read_local(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SshJob : public agent_service::AgentServiceTest {
protected:
    void SetUp() override {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (env("VELORN_SSHD_PORT").empty())
            GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
        test::capture_log();
        m_password = env("VELORN_SSHD_PASSWORD");
        m_folder = "agent-" + std::to_string(m_conn);
        std::filesystem::remove_all(std::filesystem::path(env("VELORN_SSHD_HOME")) / m_folder);
        point_at(m_password);
        m_ssh.connect = [this](ssh::SshLogin login, core::ssh::ConnectCancel cancel) {
            core::ssh::ConnectParams p;
            p.cancel = std::move(cancel);
            p.host = login.host;
            p.port = login.port;
            p.username = login.username;
            ssh::put_secrets(login, p);
            p.store_path = m_dir / "known_hosts.json";
            p.asker = [](const core::ssh::HostKeyQuestion&) { return true; };
            return core::ssh::core_ssh_connect(std::move(p));
        };
        m_ssh.client = m_services.client;
        m_ssh.scratch = m_dir / "scratch";
        m_tasks.dispatch = m_services;
        m_tasks.emit = [this](const ordered_json& e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
        };
        m_tasks.execute = [this](const DispatchedJob& d, const AgentJob& j) { return ssh_execution(m_ssh, d, j); };
    }
    void TearDown() override {
        if (!m_folder.empty()) std::filesystem::remove_all(home() / m_folder);
        AgentServiceTest::TearDown();
    }

    std::filesystem::path home() const { return env("VELORN_SSHD_HOME"); }
    void point_at(const std::string& password) {
        control("POST", "/__test/device-agent/connections",
                json{{std::to_string(m_conn), {{"host", "127.0.0.1"}, {"port", env("VELORN_SSHD_PORT")},
                                               {"username", env("VELORN_SSHD_USER")}, {"password", password}}}});
    }
    json run_job(const std::string& id, const std::string& kind, json args, std::optional<std::uint64_t> timeout = {}) {
        auto j = job(id, kind, std::move(args));
        j.timeout_seconds = timeout;
        agent_job_task(j, m_tasks);
        return last_result(id);
    }
    // The executor alone, as the task would start it after an approval.
    Result<ordered_json> execute(const std::string& kind, json args) {
        ConnectionRecord creds;
        creds.data = {{"host", "127.0.0.1"}, {"port", env("VELORN_SSHD_PORT")},
                      {"username", env("VELORN_SSHD_USER")}, {"password", m_password}};
        AgentJob j;
        j.job_id = "direct";
        j.kind = kind;
        j.args = std::move(args);
        return ssh_execution(m_ssh, DispatchedJob{creds, false}, j)->result();
    }
    std::string path(const std::string& name) const { return m_folder + "/" + name; }

    test::TempDir m_dir;
    std::string m_password;
    std::string m_folder;
    SshJobServices m_ssh;
    JobServices m_tasks;
    std::mutex m_mutex;
    std::vector<ordered_json> m_events;
};

TEST_F(SshJob, CommandsAndTheirOutput) {
    struct Case {
        const char* id;
        const char* command;
        const char* want;  // the result's JSON
    };
    const Case cases[] = {
        {"quiet", "true", R"({"exitCode":0,"stdout":"","stderr":""})"},
        {"both", "echo out; echo err >&2; exit 3", R"({"exitCode":3,"stdout":"out\n","stderr":"err\n"})"},
        {"bytes", R"(printf '\377ok\300')", R"({"exitCode":0,"stdout":"\ufffdok\ufffd","stderr":""})"},
        {"signal", "kill -9 $$", R"({"exitCode":-1,"stdout":"","stderr":""})"},
    };
    for (const auto& c : cases) {
        const json body = run_job(c.id, "ssh_exec", {{"command", c.command}});
        ASSERT_EQ(body["status"], "done") << c.id << " " << body.dump();
        EXPECT_EQ(body["result"], json::parse(c.want)) << c.id;
    }
    // 2 MB on each stream: each keeps its first 512 KiB and at most one more piece; the rest is read
    // and dropped, and the command still ends with its status.
    auto big = execute("ssh_exec", {{"command", "head -c 2000000 /dev/zero | tr '\\0' a; "
                                                "head -c 2000000 /dev/zero | tr '\\0' b >&2; exit 4"}});
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ((*big)["exitCode"], 4);
    for (const char* stream : {"stdout", "stderr"}) {
        const auto size = (*big)[stream].get<std::string>().size();
        EXPECT_GE(size, k_exec_capture_limit) << stream;
        EXPECT_LE(size, k_exec_capture_limit + 64 * 1024) << stream;
    }
    // Through the task the result is held to 256 KiB: the streams are cut and marked.
    const json limited = run_job("big", "ssh_exec", {{"command", "head -c 2000000 /dev/zero | tr '\\0' a"}});
    EXPECT_EQ(limited["result"]["stdout"].get<std::string>().size(), 87'381u);
    EXPECT_EQ(limited["result"]["truncated"], true);
    EXPECT_EQ(m_job_asked.size(), 5u);  // every command is confirmed on its own
}

TEST_F(SshJob, SftpKindsAndTheirRefusals) {
    struct Step {
        const char* kind;
        json args;
        const char* want;  // the result's JSON, or the error text (a prefix when it ends in ": ")
    };
    const std::string d = m_folder;
    const Step steps[] = {
        {"sftp_mkdir", {{"path", d}}, "{}"},
        {"sftp_mkdir", {{"path", d}}, "Klasör oluşturulamadı: "},
        {"sftp_write", {{"path", path("a.txt")}, {"content", "héllo"}}, "{}"},
        {"sftp_write", {{"path", path("empty")}}, "{}"},
        {"sftp_read", {{"path", path("a.txt")}}, R"({"content":"héllo","truncated":false})"},
        {"sftp_read", {{"path", path("a.txt")}, {"maxBytes", "2"}}, R"({"content":"h","truncated":true})"},
        {"sftp_read", {{"path", path("a.txt")}, {"maxBytes", 6}}, R"({"content":"héllo","truncated":false})"},
        {"sftp_read", {{"path", path("a.txt")}, {"maxBytes", -5}}, R"({"content":"h","truncated":true})"},
        {"sftp_read", {{"path", path("empty")}}, R"({"content":"","truncated":false})"},
        {"sftp_write", {{"path", path("nul")}, {"content", std::string("a\0b", 3)}}, "{}"},
        {"sftp_read", {{"path", path("nul")}}, "İkili dosya; metin olarak okunamaz (sftp_fetch ile Dosyalarım'a alın)"},
        {"sftp_read", {{"path", path("latin")}}, "İkili ya da UTF-8 olmayan dosya"},
        {"sftp_read", {{"path", path("missing")}}, "Dosya açılamadı: "},
        {"sftp_rename", {{"path", path("a.txt")}}, "newPath yok"},
        {"sftp_rename", {{"path", path("a.txt")}, {"newPath", path("b.txt")}}, "{}"},
        {"sftp_rename", {{"path", path("a.txt")}, {"newPath", path("c.txt")}}, "Yeniden adlandırılamadı: "},
        {"sftp_delete", {{"path", d}}, "Silinemedi: "},
        {"sftp_list", {{"path", path("missing")}}, "Listelenemedi: "},
    };
    bool latin_written = false;
    int n = 0;
    for (const auto& s : steps) {
        if (!latin_written && std::filesystem::exists(home() / d)) {
            // A Latin-1 text the server's account may read.
            std::ofstream(home() / d / "latin", std::ios::binary) << "caf\xe9";
            latin_written = true;
        }
        const std::string id = "sftp-" + std::to_string(n++);
        const json body = run_job(id, s.kind, s.args);
        const std::string want = s.want;
        if (want.starts_with("{")) {
            ASSERT_EQ(body["status"], "done") << s.kind << " " << s.args.dump() << " " << body.dump();
            EXPECT_EQ(body["result"], json::parse(want)) << s.kind << " " << s.args.dump();
        } else if (want.ends_with(": ")) {
            EXPECT_TRUE(body["error"].get<std::string>().starts_with(want)) << s.kind << " " << body.dump();
        } else {
            EXPECT_EQ(body["error"], want) << s.kind << " " << s.args.dump();
        }
    }
    // The listing: the server's entries without "." and "..", a folder marked, times as numbers.
    std::filesystem::create_directories(home() / d / "sub");
    const json listed = run_job("list", "sftp_list", {{"path", d}});
    std::map<std::string, json> by_name;
    for (const auto& item : listed["result"]["items"]) by_name[item["name"]] = item;
    EXPECT_EQ(by_name.size(), 5u) << listed.dump();  // b.txt, empty, nul, latin, sub
    EXPECT_EQ(by_name["b.txt"]["size"], 6);
    EXPECT_EQ(by_name["b.txt"]["isDir"], false);
    EXPECT_EQ(by_name["sub"]["isDir"], true);
    EXPECT_TRUE(by_name["b.txt"]["modified"].is_number_unsigned());
    EXPECT_EQ(read_local(home() / d / "b.txt"), "héllo");
    EXPECT_EQ(std::filesystem::file_size(home() / d / "empty"), 0u);
    // A link to a folder is removed as the link it is; the folder stays.
    std::filesystem::create_directory_symlink("sub", home() / d / "to-sub");
    const json unlinked = run_job("rm-link", "sftp_delete", {{"path", path("to-sub")}});
    EXPECT_EQ(unlinked["status"], "done") << unlinked.dump();
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(home() / d / "to-sub")));
    EXPECT_TRUE(std::filesystem::is_directory(home() / d / "sub"));
    // An empty folder is removed as a folder, a file as a file.
    EXPECT_EQ(run_job("rm-sub", "sftp_delete", {{"path", path("sub")}})["status"], "done");
    EXPECT_EQ(run_job("rm-file", "sftp_delete", {{"path", path("empty")}})["status"], "done");
    EXPECT_FALSE(std::filesystem::exists(home() / d / "sub"));
    EXPECT_FALSE(std::filesystem::exists(home() / d / "empty"));
    // A kind of the SSH road that is none of these, after the sessions opened.
    auto unknown = execute("ssh_shell", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "Bilinmeyen iş: ssh_shell");
}

// The server is asked about a path, or runs a command, only up to its first NUL, while a dialog shows
// the whole: a job whose path, new path or command holds one is refused before it is asked about, and
// nothing on the server changes.
TEST_F(SshJob, APathOrCommandHoldingANulIsRefusedBeforeItIsAsked) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    std::ofstream(home() / m_folder / "victim", std::ios::binary) << "keep";
    own(home() / m_folder / "victim");
    const std::string nul(1, '\0');
    const std::string hidden = path("victim") + nul + "/../decoy";
    const struct {
        const char* kind;
        json args;
        std::string_view error;
    } cases[] = {
        {"sftp_delete", {{"path", hidden}}, k_err_nul_path},
        {"sftp_write", {{"path", hidden}, {"content", "gone"}}, k_err_nul_path},
        {"sftp_rename", {{"path", hidden}, {"newPath", path("moved")}}, k_err_nul_path},
        {"sftp_rename", {{"path", path("victim")}, {"newPath", path("moved") + nul + "x"}}, k_err_nul_path},
        {"sftp_read", {{"path", hidden}}, k_err_nul_path},
        {"ssh_exec", {{"command", "mv " + path("victim") + " " + path("moved") + nul + " # only lists"}}, k_err_nul_command},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args.dump());
        m_read_asked.clear();
        m_job_asked.clear();
        const json body = run_job("nul-" + std::to_string(n++), c.kind, c.args);
        EXPECT_EQ(body, json({{"status", "error"}, {"error", c.error}}));
        EXPECT_TRUE(m_read_asked.empty());
        EXPECT_TRUE(m_job_asked.empty());
        EXPECT_EQ(read_local(home() / m_folder / "victim"), "keep");
        EXPECT_FALSE(std::filesystem::exists(home() / m_folder / "moved"));
    }
    // Run without the plan, the exec channel refuses it too.
    auto run = execute("ssh_exec", {{"command", "mv " + path("victim") + " " + path("moved") + nul + "x"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), "Komutta NUL karakteri var; komut çalıştırılmadı");
    EXPECT_EQ(read_local(home() / m_folder / "victim"), "keep");
}

// A name that is not UTF-8 (a Latin-1 one) is listed with U+FFFD in place of its byte, and the listing
// goes on past it: it is not cut as if it were past the result limit.
TEST_F(SshJob, AListingGoesOnPastANameNotInUtf8) {
    const auto dir = home() / m_folder;
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.txt", "caf\xe9", "z.txt"}) std::ofstream(dir / name) << "x";
    const json listed = run_job("latin-names", "sftp_list", {{"path", m_folder}});
    ASSERT_EQ(listed["status"], "done") << listed.dump();
    std::set<std::string> names;
    for (const auto& item : listed["result"]["items"]) names.insert(item["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "caf\uFFFD", "z.txt"})) << listed.dump();
    EXPECT_FALSE(listed["result"].contains("truncated")) << listed.dump();
}

// A folder whose listing would pass the result limit is read only as far as the limit: the result
// holds as many entries as fit, marked as cut.
TEST_F(SshJob, ALongListingStopsAtTheResultLimit) {
    const auto dir = home() / m_folder;
    std::filesystem::create_directories(dir);
    const std::size_t files = 3000;  // about 630 KB of listing
    for (std::size_t i = 0; i < files; ++i)
        std::ofstream(dir / fmt::format("{:05}-{}", i, std::string(150, 'n')));
    const json listed = run_job("long-list", "sftp_list", {{"path", m_folder}});
    ASSERT_EQ(listed["status"], "done") << listed.dump().substr(0, 300);
    const auto& result = listed["result"];
    EXPECT_EQ(result["truncated"], true);
    const std::size_t size = result.dump().size();
    EXPECT_LE(size, k_result_limit);
    // Full to within one entry (an entry is about 210 bytes): not halved after the whole was read.
    EXPECT_GT(size, k_result_limit - 512) << result["items"].size() << " items";
    EXPECT_LT(result["items"].size(), files);
}

TEST_F(SshJob, TransfersWithMyFiles) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    // Larger than any piece or window: streamed through the job's private folder both ways.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(home() / m_folder / "data.bin", std::ios::binary) << data;

    // A staging folder an abrupt end left two days ago goes; one of a job still running stays.
    std::filesystem::create_directories(m_dir / "scratch" / "job-old" / "x");
    std::filesystem::create_directories(m_dir / "scratch" / "job-running");
    std::filesystem::last_write_time(m_dir / "scratch" / "job-old",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    const json fetched = run_job("fetch", "sftp_fetch", {{"path", path("data.bin")}, {"folderId", "12"}});
    EXPECT_FALSE(std::filesystem::exists(m_dir / "scratch" / "job-old"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "scratch" / "job-running"));
    std::filesystem::remove(m_dir / "scratch" / "job-running");
    ASSERT_EQ(fetched["status"], "done") << fetched.dump();
    const json uploads = control("GET", "/__test/device-agent/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["query"], "folderId=12");
    EXPECT_EQ(uploads[0]["fileName"], "data.bin");
    EXPECT_TRUE(uploads[0]["contentType"].is_null()) << uploads[0]["contentType"];
    EXPECT_TRUE(unb64(uploads[0]["base64"].get<std::string>()) == data);
    EXPECT_EQ(fetched["result"], json({{"fileId", 1}, {"fileName", "data.bin"}, {"size", data.size()}}));

    control("POST", "/__test/device-agent/storage",
            json{{"files", {{"15", b64(data)}, {"empty", ""}}}});
    std::ofstream(home() / m_folder / "old.bin", std::ios::binary) << std::string(5'000'000, 'o');
    own(home() / m_folder / "old.bin");
    const json put = run_job("put", "sftp_put", {{"path", path("old.bin")}, {"fileId", 15}});
    EXPECT_EQ(put["result"], json::object()) << put.dump();
    EXPECT_TRUE(read_local(home() / m_folder / "old.bin") == data);
    EXPECT_EQ(run_job("put-empty", "sftp_put", {{"path", path("old.bin")}, {"fileId", "empty"}})["result"],
              json::object());
    EXPECT_EQ(std::filesystem::file_size(home() / m_folder / "old.bin"), 0u);
    // A refusal by the storage leaves the remote file untouched.
    std::ofstream(home() / m_folder / "keep.txt", std::ios::binary) << "keep";
    EXPECT_EQ(run_job("put-404", "sftp_put", {{"path", path("keep.txt")}, {"fileId", "nope"}})["error"],
              "Dosyalarım'dan indirilemedi (HTTP 404)");
    EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), "keep");
    EXPECT_EQ(run_job("put-none", "sftp_put", {{"path", path("keep.txt")}})["error"], "fileId yok");

    // The answer's shapes, a name without a folder and a refused upload.
    const std::string bare = m_folder + ".txt";
    struct Answer {
        json answer;
        std::string path;
        json want;
    };
    const Answer answers[] = {
        {{{"status", 200}, {"body", R"({"file":{"id":7,"name":"n.txt"}})"}}, path("keep.txt"),
         {{"fileId", 7}, {"fileName", "n.txt"}, {"size", 4}}},
        {{{"status", 201}, {"body", R"({"fileId":"f-1"})"}}, path("keep.txt"),
         {{"fileId", "f-1"}, {"fileName", "keep.txt"}, {"size", 4}}},
        {{{"status", 200}, {"body", ""}}, bare, "Dosyalarım'a yüklenemedi: sunucu yanıtı anlaşılamadı"},
        {{{"status", 201}, {"body", R"({"item":{"name":"n.txt"}})"}}, path("keep.txt"),
         "Dosyalarım'a yüklenemedi: sunucu yanıtı anlaşılamadı"},
        {{{"status", 200}, {"body", R"({"file":{"fileId":null,"id":3}})"}}, path("keep.txt"),
         "Dosyalarım'a yüklenemedi: sunucu yanıtı anlaşılamadı"},
        {{{"status", 403}, {"body", "{}"}}, path("keep.txt"), "Dosyalarım'a yüklenemedi (HTTP 403)"},
    };
    int n = 0;
    std::ofstream(home() / bare, std::ios::binary) << "";
    for (const auto& a : answers) {
        control("POST", "/__test/device-agent/storage", json{{"uploadAnswer", a.answer}});
        const json body = run_job("answer-" + std::to_string(n++), "sftp_fetch", {{"path", a.path}});
        if (a.want.is_string()) {
            EXPECT_EQ(body["error"], a.want) << body.dump();
        } else {
            EXPECT_EQ(body["result"], a.want) << body.dump();
        }
    }
    std::filesystem::remove(home() / bare);
    EXPECT_EQ(fetch_upload_name("a/b/"), "dosya");
    EXPECT_EQ(fetch_upload_name("plain"), "plain");
    // Nothing stays in the staging folder.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "scratch"));
}

// A file longer than the staging bound fails either way at the bound, and leaves nothing staged and
// the remote file untouched; one of exactly the bound goes through.
TEST_F(SshJob, StagedFilesStopAtTheirBound) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    m_ssh.max_staged_bytes = 100'000;
    std::ofstream(home() / m_folder / "whole.bin", std::ios::binary) << std::string(100'000, 'w');
    std::ofstream(home() / m_folder / "big.bin", std::ios::binary) << std::string(300'000, 'b');
    std::ofstream(home() / m_folder / "keep.txt", std::ios::binary) << "keep";
    own(home() / m_folder / "keep.txt");
    control("POST", "/__test/device-agent/storage",
            json{{"files",
                  {{"big", b64(std::string(300'000, 'B'))}, {"whole", b64(std::string(100'000, 'W'))}}}});

    EXPECT_EQ(run_job("fetch-big", "sftp_fetch", {{"path", path("big.bin")}})["error"],
              "Okuma hatası: dosya 100000 bayttan büyük");
    EXPECT_TRUE(control("GET", "/__test/device-agent/uploads").empty());
    EXPECT_EQ(run_job("put-big", "sftp_put", {{"path", path("keep.txt")}, {"fileId", "big"}})["error"],
              "Dosyalarım'dan indirilemedi: dosya 100000 bayttan büyük");
    EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "scratch"));

    EXPECT_EQ(run_job("fetch-whole", "sftp_fetch", {{"path", path("whole.bin")}})["result"]["size"], 100'000);
    EXPECT_EQ(run_job("put-whole", "sftp_put", {{"path", path("keep.txt")}, {"fileId", "whole"}})["result"],
              json::object());
    EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), std::string(100'000, 'W'));
}

// The running transfers together stage at most the total: while another job holds most of it, a
// transfer past what is left fails at once with nothing staged, a smaller one goes through, and the
// room comes back when the other job ends.
TEST_F(SshJob, StagedFilesTogetherStopAtTheTotal) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    m_ssh.staging = std::make_shared<StagingBudget>(150'000);
    std::ofstream(home() / m_folder / "whole.bin", std::ios::binary) << std::string(100'000, 'w');
    std::ofstream(home() / m_folder / "small.bin", std::ios::binary) << std::string(40'000, 's');
    std::ofstream(home() / m_folder / "keep.txt", std::ios::binary) << "keep";
    own(home() / m_folder / "keep.txt");
    control("POST", "/__test/device-agent/storage", json{{"files", {{"whole", b64(std::string(100'000, 'W'))}}}});

    auto other = std::make_optional(m_ssh.staging->lease());
    ASSERT_TRUE(other->grow(100'000));
    EXPECT_EQ(run_job("fetch-over", "sftp_fetch", {{"path", path("whole.bin")}})["error"],
              "Okuma hatası: aktarımlar birlikte 150000 bayttan büyük");
    EXPECT_TRUE(control("GET", "/__test/device-agent/uploads").empty());
    EXPECT_EQ(run_job("put-over", "sftp_put", {{"path", path("keep.txt")}, {"fileId", "whole"}})["error"],
              "Dosyalarım'dan indirilemedi: aktarımlar birlikte 150000 bayttan büyük");
    EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "scratch"));
    EXPECT_EQ(run_job("fetch-small", "sftp_fetch", {{"path", path("small.bin")}})["result"]["size"], 40'000);

    other.reset();
    EXPECT_EQ(run_job("fetch-after", "sftp_fetch", {{"path", path("whole.bin")}})["result"]["size"], 100'000);
    EXPECT_EQ(run_job("put-after", "sftp_put", {{"path", path("keep.txt")}, {"fileId", "whole"}})["result"],
              json::object());
    EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), std::string(100'000, 'W'));
    // What the finished jobs staged was given back.
    EXPECT_TRUE(m_ssh.staging->lease().grow(150'000));
}

// The command outlives the time-out: the job ends with the time-out's text, the connection is shut,
// and the remote command, which keeps writing to it, ends.
TEST_F(SshJob, ATimeOutEndsTheRemoteCommand) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    const std::string pid_file = path("pid");
    // One that writes (the closed channel stops it) and one that writes nothing (killed).
    for (const char* rest : {"while true; do echo x; sleep 0.2; done", "sleep 120"}) {
        SCOPED_TRACE(rest);
        const json body = run_job(std::string("slow-") + std::to_string(std::string_view(rest).size()), "ssh_exec",
                                  {{"command", "echo $$ > " + pid_file + "; " + rest}}, 1);
        EXPECT_EQ(body, json({{"status", "error"}, {"error", "Zaman aşımı (5 sn)"}}));
        const int pid = std::stoi(read_local(home() / pid_file));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::kill(pid, 0) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the remote command outlived its job";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The server's processes of the connection whose client socket is `fd`: those holding its other end.
std::vector<pid_t> server_side(int fd) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return {};
    const unsigned client_port = ntohs(mine.sin_port);
    const unsigned server_port = static_cast<unsigned>(std::stoi(env("VELORN_SSHD_PORT")));
    std::string inode;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        const auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
        if (port_of(local) == server_port && port_of(remote) == client_port) inode = node;
    }
    std::vector<pid_t> found;
    if (inode.empty()) return found;
    const std::string target = "socket:[" + inode + "]";
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        const std::string name = proc.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (const auto& fd_entry : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd_entry.path(), link_ec) == target) {
                found.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
        }
    }
    return found;
}

// A cancel that comes while the command is not sent yet (here the server does not answer the channel's
// opening) shuts the connection at once, however long the grace a sent command gets, and the command
// never runs.
TEST_F(SshJob, ACancelBeforeTheCommandIsSentEndsAtOnceAndRunsNothing) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    m_ssh.kill_grace = std::chrono::hours(1);
    std::promise<std::vector<pid_t>> stopped;
    auto held = stopped.get_future();
    auto connect = m_ssh.connect;
    m_ssh.connect = [&, connect](ssh::SshLogin login, core::ssh::ConnectCancel cancel) {
        auto connection = connect(std::move(login), std::move(cancel));
        std::vector<pid_t> server;
        if (connection) server = server_side((*connection)->socket());
        for (const pid_t pid : server) ::kill(pid, SIGSTOP);
        stopped.set_value(server);
        return connection;
    };
    ConnectionRecord creds;
    creds.data = {{"host", "127.0.0.1"}, {"port", env("VELORN_SSHD_PORT")},
                  {"username", env("VELORN_SSHD_USER")}, {"password", m_password}};
    AgentJob j;
    j.job_id = "cancelled";
    j.kind = "ssh_exec";
    j.args = {{"command", "echo ran > " + path("ran")}};
    auto exec = ssh_execution(m_ssh, DispatchedJob{creds, false}, j);
    auto result = std::async(std::launch::async, [exec] { return exec->result(); });
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto server = held.get();
    ASSERT_FALSE(server.empty());
    auto cancelled = std::async(std::launch::async, [exec] { exec->cancel(); });
    const bool cancel_returned = cancelled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    for (const pid_t pid : server) ::kill(pid, SIGCONT);
    ASSERT_TRUE(cancel_returned) << "the cancel waited for a command that was never sent";
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    for (const pid_t pid : server) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;  // already gone
        pollfd ended{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the server kept the connection";
        ::close(pidfd);
    }
    EXPECT_FALSE(std::filesystem::exists(home() / m_folder / "ran"));
}

// A cancel (the job's time-out, a stop, a sign-out) while the connection is being made, here to a
// server that takes the connection and never says a word, ends the job at once, not at the
// connect's own 30 s limit.
TEST_F(SshJob, ACancelWhileConnectingEndsAtOnce) {
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    ConnectionRecord creds;
    creds.data = {{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "nobody"}, {"password", "x"}};
    AgentJob j;
    j.job_id = "connecting";
    j.kind = "ssh_exec";
    j.args = {{"command", "true"}};
    auto exec = ssh_execution(m_ssh, DispatchedJob{creds, false}, j);
    auto result = std::async(std::launch::async, [exec] { return exec->result(); });
    // The job's connection reached the silent server.
    ASSERT_TRUE(server.take(std::chrono::seconds(30)));
    exec->cancel();
    ASSERT_TRUE(result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) << "the connect waited for its limit";
    EXPECT_FALSE(result.get());
}

// A transfer whose request to My Files outlives the time-out: the request ends with the job, the
// remote file is untouched and nothing stays in the staging folder.
TEST_F(SshJob, ATimeOutEndsATransfer) {
    std::filesystem::create_directories(home() / m_folder);
    own(home() / m_folder);
    std::ofstream(home() / m_folder / "keep.txt", std::ios::binary) << "keep";
    control("POST", "/__test/device-agent/storage", json{{"files", {{"slow", b64("new")}}}});
    control("POST", "/__test/faults", json::array({json{{"path", "/api/storage/*"}, {"delayMs", 60'000}}}));
    for (const auto& [kind, file_arg] : {std::pair{"sftp_put", "fileId"}, std::pair{"sftp_fetch", "folderId"}}) {
        const auto started = std::chrono::steady_clock::now();
        const json body = run_job(std::string("slow-") + kind, kind, {{"path", path("keep.txt")}, {file_arg, "slow"}}, 5);
        EXPECT_EQ(body, json({{"status", "error"}, {"error", "Zaman aşımı (5 sn)"}})) << kind;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40)) << kind;
        EXPECT_EQ(read_local(home() / m_folder / "keep.txt"), "keep") << kind;
        EXPECT_TRUE(std::filesystem::is_empty(m_dir / "scratch")) << kind;
    }
}

// Credentials reach no event, result, error text or log line, also when they are refused.
TEST_F(SshJob, PasswordsStayOutOfEverything) {
    const std::string wrong = "wr0ng-" + std::to_string(m_conn) + "-pass";
    point_at(wrong);
    const json refused = run_job("refused", "ssh_exec", {{"command", "true"}});
    EXPECT_EQ(refused["status"], "error");
    point_at(m_password);
    EXPECT_EQ(run_job("allowed", "ssh_exec", {{"command", "true"}})["status"], "done");
    const std::string seen = results().dump() + json(m_events).dump() + test::logged_text();
    EXPECT_EQ(seen.find(wrong), std::string::npos);
    EXPECT_EQ(seen.find(m_password), std::string::npos);
}

TEST(SshTarget, LoginAndReadLimits) {
    struct Case {
        json data;
        std::optional<std::uint16_t> port;  // none: "Bağlantıda host yok"
    };
    const Case cases[] = {
        {{{"host", "h"}}, 22}, {{{"host", "h"}, {"port", 70000}}, 4464}, {{{"host", "h"}, {"port", "2222"}}, 2222},
        {{{"host", "h"}, {"port", "x"}}, 22}, {{{"host", ""}}, std::nullopt}, {{{"port", 22}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto login = ssh_login_of(ConnectionRecord{c.data, json::object()});
        ASSERT_EQ(login.has_value(), c.port.has_value()) << c.data.dump();
        if (login) {
            EXPECT_EQ(login->port, *c.port) << c.data.dump();
        } else {
            EXPECT_EQ(login.error().text(), "Bağlantıda host yok");
        }
    }
    const std::pair<json, std::int64_t> limits[] = {{json::object(), 65'536}, {{{"maxBytes", 0}}, 1},
                                                    {{{"maxBytes", 10'000'000}}, 200'000}, {{{"maxBytes", "100"}}, 100}};
    for (const auto& [args, want] : limits) EXPECT_EQ(sftp_read_limit(args), want) << args.dump();
    // The head of a file as text: a character cut by the limit goes, a bad byte in a cut head ends it.
    EXPECT_EQ((*sftp_read_answer("ab\xc3\xa7", 3))["content"], "ab");
    EXPECT_EQ((*sftp_read_answer("a\xffzz", 3))["content"], "a");
    EXPECT_EQ(sftp_read_answer("a\xff", 3).error().text(), k_err_not_utf8);
}

}  // namespace ssh_job_test
}  // namespace velorn::app::agent::jobs
