// A helper process installs the catchers and fails for real: null reads, writes and calls, an uncaught
// exception, a thread's stack overflowed. Its report, how it ended, and what the next start makes of
// its left-over record.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/src/clipsync/sensitive_wipe.hpp"
#include "app/src/crash/catchers.hpp"
#include "app/src/crash/monitor.hpp"
#include "app/src/ext/pdf/state.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/base/thread.hpp"
#include "shell/include/store_files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test {
namespace native_crash_test {
// Armed by the helper: the next allocation of at least this many bytes fails, once.
std::atomic<std::size_t> g_fail_allocation_from{0};
// Armed by a test: the next allocation of at least this many bytes first calls g_on_allocation, once,
// on the allocating thread.
std::atomic<std::size_t> g_call_from{0};
void (*g_on_allocation)() = nullptr;
}  // namespace native_crash_test
}  // namespace velorn::test

void* operator new(std::size_t n) {
    auto& call_from = velorn::test::native_crash_test::g_call_from;
    const std::size_t call_at = call_from.load(std::memory_order_relaxed);
    if (call_at != 0 && n >= call_at && call_from.exchange(0) != 0) velorn::test::native_crash_test::g_on_allocation();
    auto& from = velorn::test::native_crash_test::g_fail_allocation_from;
    const std::size_t limit = from.load(std::memory_order_relaxed);
    if (limit != 0 && n >= limit && from.exchange(0) != 0) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velorn::test {
namespace native_crash_test {

namespace fs = std::filesystem;
using app::crash::CrashMonitor;
using app::crash::k_breadcrumb_limit;
using ojson = nlohmann::ordered_json;

constexpr const char* k_dir_env = "VELORN_CRASH_HELPER_DIR";
constexpr const char* k_kind_env = "VELORN_CRASH_HELPER_KIND";

[[gnu::noinline]] void fail_as(const std::string& kind) {
    if (kind == "read") {
        volatile int* p = nullptr;
        (void)*p;
    } else if (kind == "write") {
        volatile int* p = nullptr;
        *p = 1;
    } else if (kind == "call") {
        void (*volatile f)() = nullptr;
        f();
    } else if (kind == "bad-call") {
        // A garbage function pointer: an address nothing is mapped at.
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ::munmap(page, 4096);
        void (*volatile f)() = reinterpret_cast<void (*)()>(page);
        f();
    } else if (kind == "throw") {
        throw std::runtime_error("beklenmeyen durum");
    } else if (kind == "throw-long") {
        // Two-byte letters after one ASCII one: a cut at an even byte count falls inside a letter.
        std::string text = "a";
        for (int i = 0; i < 300000; ++i) text += "ç";
        throw std::runtime_error(text);
    } else if (kind == "throw-path") {
        const fs::path home = std::getenv("HOME");
        throw fs::filesystem_error("açılamadı", home / "Belgeler" / "gizli.txt", fs::path("/home/kullanıcı-adıx/b"),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "in-malloc") {
        // A fault inside the allocator with its lock held: a freed chunk's list link overwritten (on
        // purpose), then an allocation that walks that list. Called through pointers the compiler
        // cannot see through, so it keeps every call.
        void* (*volatile alloc)(std::size_t) = std::malloc;
        void (*volatile release)(void*) = std::free;
        for (;;) {
            void** volatile chunk = static_cast<void**>(alloc(2000));
            chunk[0] = chunk[1] = nullptr;
            void* volatile guard = alloc(2000);  // keeps the chunk off the top of the heap
            (void)guard;
            release(chunk);
            // Merged into a free neighbour, the chunk heads no list: another one.
            if (chunk[0] == nullptr || chunk[1] == nullptr) continue;
            chunk[1] = reinterpret_cast<void*>(0x10);
            void* volatile walked = alloc(3000);
            (void)walked;
            return;
        }
    }
}

bool handling_sigsegv(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGSEGV - 1)) & 1;
    }
    return false;
}

// The main thread faults, and its handler stalls on a full standard error once the report without its
// stack is in place; then a second thread faults. Standard error is drained only while that second
// fault is being handled, so the first report can be completed only if that handler waits for it.
[[gnu::noinline]] void fault_on_two_threads(const fs::path& pending) {
    fs::create_directories(pending);
    int err[2];
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) return;
    char fill[4096] = {};
    while (::write(err[1], fill, sizeof fill) > 0) {
    }
    ::fcntl(err[1], F_SETFL, 0);
    ::dup2(err[1], 2);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, pending.c_str(), IN_MOVED_TO);
    std::thread([watch, drain = err[0]] {
        char events[4096];
        (void)::read(watch, events, sizeof events);  // the first report is in place
        const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
        std::thread([self, drain] {
            while (!handling_sigsegv(self)) ::sched_yield();
            char buf[4096];
            while (::read(drain, buf, sizeof buf) > 0) {
            }
        }).detach();
        fail_as("write");
    }).detach();
    fail_as("read");
}

// Set by the second thread of fault_while_a_panic_is_written to its id, just before it faults.
std::atomic<pid_t> g_second{0};
int g_go[2] = {-1, -1};

// An exception whose text is asked for while its report is being written: that starts a second
// thread's fault, and the text is given only once that fault is being handled.
struct SlowText : std::exception {
    const char* what() const noexcept override {
        static std::atomic<bool> asked{false};
        if (!asked.exchange(true)) {
            (void)::write(g_go[1], "g", 1);
            while (g_second.load() == 0 || !handling_sigsegv(g_second.load())) ::sched_yield();
        }
        return "yavaş metin";
    }
};

[[gnu::noinline]] void fault_while_a_panic_is_written() {
    if (::pipe2(g_go, O_CLOEXEC) != 0) return;
    std::thread([] {
        char c;
        (void)::read(g_go[0], &c, 1);
        g_second.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        fail_as("write");
    }).detach();
    throw SlowText();
}

// Recursion without end (the depth test keeps the compiler from seeing that): every frame holds a
// buffer, so a small stack is overflowed soon.
[[gnu::noinline]] std::size_t recurse(std::size_t depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == SIZE_MAX) return 0;
    return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

[[gnu::noinline]] void overflow_a_named_thread() {
    auto t = NamedThread::spawn("crash-deep", [] { (void)recurse(0); }, 256 * 1024);
    if (t) t->join();
}

// A clipboard whose text read never ends: it recurses on the thread that asks.
struct BottomlessClipboard final : platform::Clipboard {
    void read_text(TextDone) override { (void)recurse(0); }
    void write_text(std::string, WriteDone) override {}
    void read_targets(TargetsDone) override {}
    void read_target(std::string, BytesDone) override {}
    void write_image(std::string, WriteDone) override {}
    void write_files(std::vector<std::string>, WriteDone) override {}
    void on_owner_change(std::function<void()>) override {}
};

// The clipboard wipe's own thread overflows its stack when the wipe comes due.
[[noreturn]] void overflow_the_clipboard_wipe() {
    static TestClock clock;
    static app::clipsync::SensitiveWipe wipe(std::make_shared<BottomlessClipboard>(), clock);
    wipe.schedule("h");
    clock.advance(app::clipsync::k_sensitive_wipe_after);
    for (;;) ::pause();
}

// Threads started as std::thread or std::jthread rather than NamedThread: a PDF worker of the
// extensions, and the shell's saver of key-value store files, each given a job that recurses.
[[noreturn]] void overflow_a_pdf_worker() {
    static app::ext::PdfState pdf;
    pdf.post_job([] { (void)recurse(0); });
    for (;;) ::pause();
}

[[noreturn]] void overflow_the_store_saver(const fs::path& dir) {
    static shell::StoreFiles files(dir.string(), [](const std::string&, const std::string&) -> shell::ShellResult<> {
        (void)recurse(0);
        return {};
    });
    auto store = files.open("deep.json", std::chrono::milliseconds(0));
    if (store) (void)(*store)->set("k", "1");
    for (;;) ::pause();
}

// The helper's body: runs only inside the process the tests below start.
TEST(CrashHelperProcess, DISABLED_Body) {
    const char* dir = std::getenv(k_dir_env);
    const char* kind = std::getenv(k_kind_env);
    if (!dir || !kind) GTEST_SKIP() << "runs only as the helper process of the native-crash tests";
    CrashMonitor monitor(CrashMonitor::Options{.data_folder = fs::path(dir), .heartbeat = false});
    monitor.start();
    monitor.add_breadcrumb("test", "before the fault");
    app::crash::install_crash_catchers(monitor);
    if (std::string_view(kind) == "two-threads") fault_on_two_threads(fs::path(dir) / "crash/pending");
    if (std::string_view(kind) == "panic-then-fault") fault_while_a_panic_is_written();
    if (std::string_view(kind) == "overflow-thread") overflow_a_named_thread();
    if (std::string_view(kind) == "overflow-clip-wipe") overflow_the_clipboard_wipe();
    if (std::string_view(kind) == "overflow-pdf-worker") overflow_a_pdf_worker();
    if (std::string_view(kind) == "overflow-store-saver") overflow_the_store_saver(fs::path(dir) / "store");
    if (std::string_view(kind) == "throw-in-breadcrumb") {
        // An allocation fails while a breadcrumb is added: the exception escapes with the breadcrumb
        // lock still held (nothing catches it, so nothing unwinds).
        for (std::size_t i = 0; i < k_breadcrumb_limit; ++i) monitor.add_breadcrumb("test", std::string(200, 'a'));
        g_fail_allocation_from.store(4096);
        monitor.add_breadcrumb("test", "the last");
    }
    if (std::string_view(kind) == "read-dumping") {
        // Core dumps on, written into the test's folder where the system's pattern is a plain name.
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::chdir(dir) != 0) std::_Exit(3);
        fail_as("read");
    }
    if (std::string_view(kind).starts_with("swap-")) {
        // After the install, the folder named in the kind is moved aside and a link to "elsewhere" put in
        // its place.
        const fs::path swapped = fs::path(dir) / std::string_view(kind).substr(5);
        fs::create_directory(fs::path(dir) / "elsewhere");
        fs::rename(swapped, fs::path(swapped) += "-old");
        fs::create_directory_symlink(fs::path(dir) / "elsewhere", swapped);
        fail_as("read");
    }
    if (std::string_view(kind) == "forked-child") {
        // A child forked from the application that faults before it runs another program.
        const pid_t child = ::fork();
        if (child == 0) fail_as("read");
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        std::_Exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : 1);
    }
    fail_as(kind);
    FAIL() << "still alive";
}

struct Outcome {
    int status = 0;
    std::vector<ojson> reports;
    std::string session;
};

Outcome run_helper(const fs::path& dir, const std::string& kind) {
    ::setenv(k_dir_env, dir.c_str(), 1);
    ::setenv(k_kind_env, kind.c_str(), 1);
    auto child = ChildProcess::spawn(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=CrashHelperProcess.DISABLED_Body",
         "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0"});
    ::unsetenv(k_dir_env);
    ::unsetenv(k_kind_env);
    Outcome out;
    if (!child) {
        ADD_FAILURE() << child.error().text();
        return out;
    }
    auto status = (*child)->wait_exit(std::chrono::seconds(30));
    if (!status) {
        ADD_FAILURE() << "the helper did not end";
        return out;
    }
    out.status = *status;
    app::crash::CrashStore store(dir / "crash");
    for (auto& r : store.list_pending_reports()) out.reports.push_back(r.report);
    std::ifstream running(dir / "crash/running");
    auto record = ojson::parse(running, nullptr, false);
    if (record.is_object()) out.session = record.value("session", "");
    return out;
}

std::string module_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST(NativeCrash, NullAccessesGiveOneReportAndEndByTheSignal) {
    struct Row {
        const char* kind;
        std::string message_prefix;
        std::string message_suffix;
        std::string module;
    };
    const std::vector<Row> rows{
        {"read", "Yerel çökme: istisna 0xc0000005 @ " + module_name() + "+0x", " (okuma 0x0)", module_name()},
        {"write", "Yerel çökme: istisna 0xc0000005 @ " + module_name() + "+0x", " (yazma 0x0)", module_name()},
        {"call", "Yerel çökme: istisna 0xc0000005 @ ?+0x0", " (yürütme 0x0)", "?"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        const auto out = run_helper(dir.path(), row.kind);
        ASSERT_TRUE(WIFSIGNALED(out.status)) << row.kind << ": " << describe_exit(out.status);
        EXPECT_EQ(WTERMSIG(out.status), SIGSEGV) << row.kind;
        ASSERT_EQ(out.reports.size(), 1u) << row.kind;
        const ojson& r = out.reports[0];
        std::vector<std::string> keys;
        for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"kind", "platform", "osVersion", "arch", "appVersion", "message",
                                                  "stack", "breadcrumbs", "context", "installId", "occurredAt"}));
        EXPECT_EQ(r["kind"], "native_crash");
        EXPECT_EQ(r["platform"], "linux");
        const std::string message = r["message"];
        EXPECT_TRUE(message.starts_with(row.message_prefix)) << message;
        EXPECT_TRUE(message.ends_with(row.message_suffix)) << message;
        EXPECT_EQ(r["breadcrumbs"].size(), 1u);
        EXPECT_EQ(r["breadcrumbs"][0]["msg"], "before the fault");
        EXPECT_FALSE(r["stack"].get<std::string>().empty());
        const ojson& c = r["context"];
        EXPECT_EQ(c["session"], out.session);
        EXPECT_EQ(c["thread"], "main");
        EXPECT_EQ(c["exceptionCode"], "0xc0000005");
        EXPECT_EQ(c["module"], row.module);
        EXPECT_EQ(r["installId"].get<std::string>().size(), 32u);
        EXPECT_EQ(r["occurredAt"].get<std::string>().size(), 24u);
        for (const auto& e : fs::directory_iterator(dir / "crash/pending")) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << row.kind << ": the report is readable by others";
        }

        // The next start finds the record the helper left and its own report: nothing more is stored.
        CrashMonitor next(CrashMonitor::Options{.data_folder = dir.path(), .heartbeat = false});
        next.start();
        EXPECT_EQ(next.store().list_pending_reports().size(), 1u) << row.kind;
    }
}

// The crash folder or `pending` swapped for a link after the install: the report goes where the install
// found the folder, never through the link.
TEST(NativeCrash, AFolderSwappedForALinkIsNotFollowed) {
    for (const std::string swapped : {"crash", "crash/pending"}) {
        TempDir dir;
        const auto out = run_helper(dir.path(), "swap-" + swapped);
        ASSERT_TRUE(WIFSIGNALED(out.status)) << swapped << ": " << describe_exit(out.status);
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << swapped;
        const fs::path moved = dir / (swapped + "-old");
        const fs::path pending = swapped == "crash" ? moved / "pending" : moved;
        std::vector<fs::path> reports;
        std::error_code ec;
        for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) reports.push_back(it->path());
        ASSERT_EQ(reports.size(), 1u) << swapped;
        EXPECT_EQ(ojson::parse(std::ifstream(reports[0]))["kind"], "native_crash") << swapped;
    }
}

// The process's memory holds unlocked keys and tokens: a crash leaves its report, never a core dump.
TEST(NativeCrash, AFaultWritesNoCoreDump) {
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max != RLIM_INFINITY && ::geteuid() != 0) GTEST_SKIP() << "core dumps cannot be turned on here";
    TempDir dir;
    const auto out = run_helper(dir.path(), "read-dumping");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(out.status));
    EXPECT_EQ(out.reports.size(), 1u);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << entry.path();
}

// A call through an address nothing is mapped at: the unwinder would fault reading the code there, and
// a second fault inside the handler would end the process with no report at all.
TEST(NativeCrash, CallThroughAnUnmappedAddressIsReportedWithItsCaller) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "bad-call");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    ASSERT_EQ(out.reports.size(), 1u);
    const ojson& r = out.reports[0];
    EXPECT_EQ(r["kind"], "native_crash");
    const std::string message = r["message"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m,
                                 std::regex(R"(Yerel çökme: istisna 0xc0000005 @ \?\+(0x[0-9a-f]+) \(yürütme (0x[0-9a-f]+)\))")))
        << message;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(m[1], "0x0");
    EXPECT_EQ(r["context"]["module"], "?");
    EXPECT_EQ(r["context"]["offset"], m[1].str());
    EXPECT_EQ(r["breadcrumbs"][0]["msg"], "before the fault");
    // The stack starts at the bad address, then the caller that made the call.
    const std::string stack = r["stack"];
    EXPECT_TRUE(stack.starts_with("#0 " + m[1].str() + " ?\n")) << stack;
    EXPECT_NE(stack.find("#1 0x"), std::string::npos) << stack;
    EXPECT_NE(stack.find(" " + module_name() + "+0x"), std::string::npos) << stack;
    // Nothing half-made is left beside the reports.
    for (const auto& e : fs::directory_iterator(dir / "crash"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".native-")) << e.path();

    // The next start offers this report, not a bare abnormal exit.
    CrashMonitor next(CrashMonitor::Options{.data_folder = dir.path(), .heartbeat = false});
    next.start();
    const auto offered = next.store().list_pending_reports();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].report["kind"], "native_crash");
}

TEST(NativeCrash, FaultInsideTheAllocatorLeavesItsReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "in-malloc");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV) << describe_exit(out.status);
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_EQ(out.reports[0]["context"]["exceptionCode"], "0xc0000005");
    EXPECT_FALSE(out.reports[0]["stack"].get<std::string>().empty());
}

TEST(NativeCrash, FaultOnASecondThreadWaitsForTheFirstReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "two-threads");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    ASSERT_EQ(out.reports.size(), 1u);
    const ojson& r = out.reports[0];
    EXPECT_EQ(r["context"]["thread"], "main");
    EXPECT_TRUE(r["message"].get<std::string>().ends_with(" (okuma 0x0)")) << r["message"];
    EXPECT_TRUE(r["stack"].get<std::string>().starts_with("#0 0x")) << r["stack"];
    for (const auto& e : fs::directory_iterator(dir / "crash"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".native-")) << e.path();
}

// Its report would claim the application's session (and keep the next start from reporting an
// abnormal end of the application itself).
TEST(NativeCrash, FaultInAForkedChildIsNotTheApplicationsReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "forked-child");
    ASSERT_TRUE(WIFEXITED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WEXITSTATUS(out.status), 100 + SIGSEGV);
    EXPECT_TRUE(out.reports.empty()) << out.reports.size();
}

TEST(NativeCrash, UncaughtExceptionIsOnePanicReportAndAnAbort) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "throw");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGABRT);
    ASSERT_EQ(out.reports.size(), 1u);
    const ojson& r = out.reports[0];
    EXPECT_EQ(r["kind"], "panic");
    EXPECT_EQ(r["message"], "beklenmeyen durum (?:0)");
    EXPECT_EQ(r["context"].dump(), ojson({{"session", out.session}, {"uptimeSec", 0}, {"thread", "main"}}).dump());
}

// A path in the home folder, in an exception's text, goes into the report from "~": the folder names the
// user. A path that only begins like it stays.
TEST(NativeCrash, APanicReportNamesNoHomeFolder) {
    TempDir dir;
    const char* was = std::getenv("HOME");
    const std::string saved = was ? was : "";
    ::setenv("HOME", "/home/kullanıcı-adı/", 1);
    const auto out = run_helper(dir.path(), "throw-path");
    if (was) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
    ASSERT_EQ(out.reports.size(), 1u);
    const std::string message = out.reports[0]["message"];
    EXPECT_EQ(message.find("/home/kullanıcı-adı/"), std::string::npos) << message;
    EXPECT_NE(message.find("[~/Belgeler/gizli.txt]"), std::string::npos) << message;
    EXPECT_NE(message.find("[/home/kullanıcı-adıx/b]"), std::string::npos) << message;
}

// An exception's text of any length goes into the report cut to a few kilobytes, at a letter's start.
TEST(NativeCrash, APanicMessageIsCutAtALettersStart) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "throw-long");
    ASSERT_EQ(out.reports.size(), 1u);
    const std::string message = out.reports[0]["message"];
    EXPECT_LE(message.size(), 4096u + std::string_view(" (?:0)").size());
    EXPECT_GE(message.size(), 4000u);
    EXPECT_TRUE(is_utf8(message));
    EXPECT_TRUE(message.starts_with("açç"));
    EXPECT_TRUE(message.ends_with("çç (?:0)")) << message.substr(message.size() - 16);
}

// The exception escaped while its thread held the breadcrumb lock: the report goes without them
// rather than waiting for a lock that is never given back.
TEST(NativeCrash, PanicWithTheBreadcrumbLockHeldIsReportedWithoutThem) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "throw-in-breadcrumb");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGABRT);
    ASSERT_EQ(out.reports.size(), 1u);
    const ojson& r = out.reports[0];
    EXPECT_EQ(r["kind"], "panic");
    EXPECT_EQ(r["message"], "std::bad_alloc (?:0)");
    EXPECT_EQ(r["breadcrumbs"], ojson::array());
    EXPECT_EQ(r["installId"].get<std::string>().size(), 32u);
}

const app::crash::Breadcrumbs* g_ring = nullptr;
std::optional<ojson> g_copied;
std::chrono::steady_clock::duration g_copy_took{};

// Asked on the thread that holds the breadcrumb lock (as a panic report is when an exception escaped
// there), the copy answers none at once rather than waiting out its bound.
TEST(Breadcrumbs, TheThreadHoldingTheLockIsAnsweredAtOnce) {
    app::crash::Breadcrumbs ring;
    for (std::size_t i = 0; i < k_breadcrumb_limit; ++i) ring.add("test", std::string(200, 'a'), 0);
    g_ring = &ring;
    g_copied = ojson::array();
    g_on_allocation = [] {
        const auto start = std::chrono::steady_clock::now();
        g_copied = g_ring->try_copy(std::chrono::seconds(20));
        g_copy_took = std::chrono::steady_clock::now() - start;
    };
    // The snapshot of a full ring is rendered under the lock, into a text of several KiB.
    g_call_from.store(4096);
    ring.add("test", "the last", 0);
    ASSERT_EQ(g_call_from.load(), 0u) << "no allocation under the lock";
    EXPECT_FALSE(g_copied.has_value());
    EXPECT_LT(g_copy_took, std::chrono::seconds(20));
    const auto after = ring.try_copy(std::chrono::seconds(20));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->back()["msg"], "the last");
}

// A thread that overflowed its own stack has the alternate one for the handler.
TEST(NativeCrash, StackOverflowOnANamedThreadLeavesItsReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "overflow-thread");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    ASSERT_EQ(out.reports.size(), 1u);
    const ojson& r = out.reports[0];
    EXPECT_EQ(r["kind"], "native_crash");
    EXPECT_EQ(r["context"]["thread"], "crash-deep");
    EXPECT_EQ(r["context"]["exceptionCode"], "0xc0000005");
    EXPECT_EQ(r["context"]["module"], module_name());
    EXPECT_FALSE(r["stack"].get<std::string>().empty());
}

// So does a feature's own thread, here the clipboard wipe's.
TEST(NativeCrash, StackOverflowOnAFeaturesThreadLeavesItsReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "overflow-clip-wipe");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    EXPECT_EQ(WTERMSIG(out.status), SIGSEGV);
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_EQ(out.reports[0]["kind"], "native_crash");
    EXPECT_EQ(out.reports[0]["context"]["thread"], "velorn-clip-wip");  // the 15 characters Linux keeps
}

// And threads that are not NamedThreads: a std::jthread of a feature, a std::thread of the shell.
TEST(NativeCrash, StackOverflowOnAPlainThreadLeavesItsReport) {
    const struct {
        const char* kind;
        const char* thread;
    } cases[] = {{"overflow-pdf-worker", "ext-pdf-"}, {"overflow-store-saver", "velorn-store"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        const auto out = run_helper(dir.path(), c.kind);
        EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGSEGV) << describe_exit(out.status);
        EXPECT_EQ(out.reports.size(), 1u);
        if (out.reports.size() != 1u) continue;
        EXPECT_EQ(out.reports[0]["kind"], "native_crash");
        EXPECT_TRUE(out.reports[0]["context"]["thread"].get<std::string>().starts_with(c.thread))
            << out.reports[0]["context"]["thread"];
    }
}

TEST(NativeCrash, FaultOnAnotherThreadWaitsForThePanicReport) {
    TempDir dir;
    const auto out = run_helper(dir.path(), "panic-then-fault");
    ASSERT_TRUE(WIFSIGNALED(out.status)) << describe_exit(out.status);
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_EQ(out.reports[0]["kind"], "panic");
    EXPECT_EQ(out.reports[0]["message"], "yavaş metin (?:0)");
}

TEST(NativeCrash, AbortAndReportingOff) {
    {
        TempDir dir;
        const auto out = run_helper(dir.path(), "abort");
        EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT) << describe_exit(out.status);
        ASSERT_EQ(out.reports.size(), 1u);
        EXPECT_EQ(out.reports[0]["context"]["exceptionCode"], "0x40000015");
        EXPECT_EQ(out.reports[0]["message"].get<std::string>().find("("), std::string::npos);
    }
    {
        TempDir dir;
        fs::create_directories(dir / "crash");
        std::ofstream(dir / "crash/disabled") << "1";
        const auto out = run_helper(dir.path(), "read");
        EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGSEGV) << describe_exit(out.status);
        EXPECT_TRUE(out.reports.empty());
    }
}

TEST(NativeCrash, MessageForms) {
    using app::crash::NativeFault;
    struct Row {
        NativeFault fault;
        const char* message;
    };
    for (const Row& r : std::vector<Row>{
             {{0xc0000005u, "ntdll.dll", 0x1a2b, 2, {0, 0}}, "Yerel çökme: istisna 0xc0000005 @ ntdll.dll+0x1a2b (okuma 0x0)"},
             {{0xc0000005u, "m", 0x10, 2, {8, 0xdead}}, "Yerel çökme: istisna 0xc0000005 @ m+0x10 (yürütme 0xdead)"},
             {{0xc0000005u, "m", 0x10, 2, {1, 0x8}}, "Yerel çökme: istisna 0xc0000005 @ m+0x10 (yazma 0x8)"},
             {{0xc0000005u, "m", 0x10, 2, {2, 0x8}}, "Yerel çökme: istisna 0xc0000005 @ m+0x10 (? 0x8)"},
             {{0xc0000006u, "m", 0x0, 2, {0, 0x8}}, "Yerel çökme: istisna 0xc0000006 @ m+0x0 (okuma 0x8)"},
             {{0xc0000005u, "m", 0x10, 1, {0, 0x8}}, "Yerel çökme: istisna 0xc0000005 @ m+0x10"},
             {{0xc0000094u, "m", 0x10, 2, {0, 0x8}}, "Yerel çökme: istisna 0xc0000094 @ m+0x10"},
             {{0x40000015u, "?", 0x7f00, 0, {0, 0}}, "Yerel çökme: istisna 0x40000015 @ ?+0x7f00"},
         }) {
        EXPECT_EQ(app::crash::native_crash_message(r.fault), r.message);
    }
    EXPECT_EQ(app::crash::cut_native_stack(std::string(60'000, 'a')).size(), 60'000u);
    EXPECT_EQ(app::crash::cut_native_stack(std::string(60'001, 'a')).size(), 60'000u);
    // Characters are counted: 30,001 two-byte characters keep all of them.
    std::string wide;
    for (int i = 0; i < 30'001; ++i) wide += "ş";
    EXPECT_EQ(app::crash::cut_native_stack(wide).size(), wide.size());
}

}  // namespace native_crash_test
}  // namespace velorn::test
