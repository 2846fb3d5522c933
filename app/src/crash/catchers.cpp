#include "app/src/crash/catchers.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/src/crash/monitor.hpp"
#include "app/src/crash/time.hpp"
#include "app/src/lib/product.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/private_dir.hpp"
#include "platform/include/fault_catcher.hpp"

namespace velorn::app::crash {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t k_stack_limit = 60'000;
// The most bytes of an exception's text a panic report keeps: what a thrower puts there is no bound.
constexpr std::size_t k_panic_text_limit = 4096;
constexpr int k_max_frames = 64;
// How long a report may take before the watchdog ends the process; also how long a fault on another
// thread waits for it.
constexpr unsigned k_write_limit_ms = 5000;
// How long a panic report waits for the breadcrumb lock before it goes without them: the thread that
// holds it may be the one that is ending.
constexpr std::chrono::milliseconds k_panic_crumbs_wait{250};

// What the fault handler needs, made ready at install time.
struct Prepared {
    const CrashMonitor* monitor = nullptr;
    const Breadcrumbs* crumbs = nullptr;
    // The crash folder and its `pending`, opened at install time: the handler works relative to them, so
    // a folder swapped for a link meanwhile is not followed. A report is completed in the crash folder,
    // then moved into pending. -1: not open.
    int crash_fd = -1;
    std::atomic<int> pending_fd{-1};
    std::string head;           // {"kind":"native_crash",...,"appVersion":"0.3.9","message":
    std::string session;        // JSON string, quotes included
    std::string install_id;     // JSON string, quotes included
    std::string install_id_text;
    std::string home;  // $HOME without its trailing "/", empty when it names no folder of its own
    std::uint64_t start_ms = 0;
};

std::atomic<Prepared*> g_prepared{nullptr};
std::atomic<bool> g_reported{false};
// The thread writing a report (0: none), a futex word.
alignas(std::atomic_ref<int>::required_alignment) int g_writer = 0;
std::mutex g_install_mutex;                      // guards the two below; never taken by a handler
std::vector<std::unique_ptr<Prepared>> g_kept;  // every prepared set stays alive: a handler may hold one
std::terminate_handler g_previous_terminate = nullptr;

// The report is built here; static so that no stack or heap is needed at crash time. One writer at a
// time uses them (take_writer_turn).
char g_report[320 * 1024];
char g_stack[k_stack_limit + 4096];
char g_crumbs[k_breadcrumb_snapshot_bytes];

std::string json_string(std::string_view s) { return ojson(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A bounded writer over a fixed buffer; what does not fit is dropped.
struct Out {
    char* buf;
    std::size_t cap;
    std::size_t len = 0;

    void put(const char* s, std::size_t n) {
        if (n > cap - len) n = cap - len;
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put_char(char c) { put(&c, 1); }
    void put_hex(std::uint64_t v, int min_digits) {
        char d[16];
        int n = 0;
        do {
            d[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0 || n < min_digits);
        put("0x", 2);
        while (n > 0) put_char(d[--n]);
    }
    void put_dec(std::uint64_t v) {
        char d[24];
        int n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) put_char(d[--n]);
    }
    // A JSON string body: quotes and control characters escaped, broken UTF-8 replaced.
    void put_escaped(const char* s, std::size_t n) {
        const std::string_view text(s, n);
        for (std::size_t i = 0; i < n;) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\') {
                put_char('\\');
                put_char(static_cast<char>(c));
                ++i;
            } else if (c < 0x20) {
                put("\\u00", 4);
                put_char("0123456789abcdef"[c >> 4]);
                put_char("0123456789abcdef"[c & 0xf]);
                ++i;
            } else if (c < 0x80) {
                put_char(static_cast<char>(c));
                ++i;
            } else {
                std::size_t seq = 1;
                if (utf8_scalar_at(text, i, seq) == k_not_scalar) {
                    put("\\ufffd", 6);
                    seq = 1;
                } else {
                    put(s + i, seq);
                }
                i += seq;
            }
        }
    }
};

bool write_fd(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void put_message(Out& o, std::uint32_t code, const char* module, std::uintptr_t offset, std::uint32_t count,
                 const std::uintptr_t* params) {
    o.put("Yerel çökme: istisna ");
    o.put_hex(code, 8);
    o.put(" @ ");
    o.put_escaped(module, std::strlen(module));
    o.put_char('+');
    o.put_hex(offset, 1);
    if ((code == 0xc0000005u || code == 0xc0000006u) && count >= 2) {
        const char* word = params[0] == 0 ? "okuma" : params[0] == 1 ? "yazma" : params[0] == 8 ? "yürütme" : "?";
        o.put(" (");
        o.put(word, std::strlen(word));
        o.put_char(' ');
        o.put_hex(params[1], 1);
        o.put_char(')');
    }
}

// The stack text: one line per frame, "#N 0xADDR MODULE+0xOFFSET".
std::size_t render_frames(const std::uintptr_t* frames, int n, char* out, std::size_t cap) {
    Out o{out, cap};
    for (int i = 0; i < n; ++i) {
        char module[256];
        std::uintptr_t base = 0;
        o.put_char('#');
        o.put_dec(static_cast<std::uint64_t>(i));
        o.put_char(' ');
        o.put_hex(frames[i], 1);
        o.put_char(' ');
        if (platform::fault_module_of(frames[i], module, sizeof module, base)) {
            o.put(module, std::strlen(module));
            o.put_char('+');
            o.put_hex(frames[i] - base, 1);
        } else {
            o.put_char('?');
        }
        o.put_char('\n');
    }
    return o.len;
}

// The calling thread's stack (no fault in progress).
std::size_t render_stack(char* out, std::size_t cap) {
    std::uintptr_t frames[k_max_frames];
    return render_frames(frames, platform::current_stack(frames, k_max_frames), out, cap);
}

// The faulting thread's stack, taken without risking a second fault.
std::size_t render_fault_stack(const platform::FaultRecord& record, char* out, std::size_t cap) {
    std::uintptr_t frames[k_max_frames];
    return render_frames(frames, platform::fault_stack(record, frames, k_max_frames), out, cap);
}

// A text over `limit` bytes keeps its first `limit` characters; its byte length is returned.
std::size_t char_cut(const char* s, std::size_t n, std::size_t limit) {
    if (n <= limit) return n;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == limit) return i;
    }
    return n;
}

// What one report says besides its stack, gathered once in the handler.
struct FaultFacts {
    const Prepared* p = nullptr;
    const platform::FaultRecord* record = nullptr;
    const char* module = nullptr;
    std::uintptr_t offset = 0;
    const char* thread = nullptr;
    std::size_t crumbs_len = 0;
};

// The whole report into g_report; `message_at`/`message_end` locate the message text.
std::size_t build_report(const FaultFacts& f, const char* stack, std::size_t stack_len, std::size_t& message_at,
                         std::size_t& message_end) {
    const Prepared* p = f.p;
    Out o{g_report, sizeof g_report};
    o.put(p->head);
    o.put_char('"');
    message_at = o.len;
    put_message(o, f.record->code, f.module, f.offset, f.record->parameter_count, f.record->parameters);
    message_end = o.len;
    o.put(R"(","stack":")");
    o.put_escaped(stack, stack_len);
    o.put(R"(","breadcrumbs":)");
    o.put(g_crumbs, f.crumbs_len);
    o.put(R"(,"context":{"session":)");
    o.put(p->session);
    o.put(R"(,"uptimeSec":)");
    const std::uint64_t now = now_unix_ms();
    o.put_dec(p->start_ms != 0 && now > p->start_ms ? (now - p->start_ms) / 1000 : 0);
    o.put(R"(,"thread":")");
    o.put_escaped(f.thread, std::strlen(f.thread));
    o.put(R"(","exceptionCode":")");
    o.put_hex(f.record->code, 8);
    o.put(R"(","module":")");
    o.put_escaped(f.module, std::strlen(f.module));
    o.put(R"(","offset":")");
    o.put_hex(f.offset, 1);
    o.put(R"("},"installId":)");
    o.put(p->install_id);
    o.put(R"(,"occurredAt":")");
    char when[k_utc_text_max];
    o.put(when, format_utc_millis_into(now, when));
    o.put("\"}");
    return o.len;
}

// Writes `len` bytes of g_report to a new file `name` in `pending_fd`, flushed; false when it cannot be
// made. The report is written to `staged` in the crash folder and moved to `name` only when whole, so
// the folder never holds a torn report.
bool place_report_file(const Prepared& p, int pending_fd, const char* staged, const char* name, std::size_t len) {
    const int fd = ::openat(p.crash_fd, staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool whole = write_fd(fd, g_report, len);
    (void)::fsync(fd);
    const bool closed = ::close(fd) == 0;
    if (whole && closed && ::renameat(p.crash_fd, staged, pending_fd, name) == 0) return true;
    ::unlinkat(p.crash_fd, staged, 0);
    return false;
}

constexpr int k_dir_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder this user owns and keeps closed to others; a link in its place was refused by O_NOFOLLOW.
bool own_closed_dir(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `pending` of the crash folder, made and opened when the install found none; -1 when it cannot be.
int open_pending(int crash_fd) {
    (void)::mkdirat(crash_fd, "pending", 0700);
    const int fd = ::openat(crash_fd, "pending", k_dir_open_flags);
    if (own_closed_dir(fd)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

enum class Turn { Mine, Nested, TimedOut };

// One thread at a time writes a report. A fault on another thread meanwhile waits for it (at most the
// write limit): passed on at once, its default action would end the process before the report is
// whole. A fault inside the writing thread's own handler is passed on at once.
Turn take_writer_turn() {
    static_assert(std::atomic_ref<int>::is_always_lock_free);
    const int self = static_cast<int>(::syscall(SYS_gettid));
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int holder = 0;
        if (std::atomic_ref<int>(g_writer).compare_exchange_strong(holder, self)) return Turn::Mine;
        if (holder == self) return Turn::Nested;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        const long long left_ms = static_cast<long long>(k_write_limit_ms) - waited_ms;
        if (left_ms <= 0) return Turn::TimedOut;
        const timespec left{static_cast<time_t>(left_ms / 1000), static_cast<long>(left_ms % 1000) * 1'000'000};
        (void)::syscall(SYS_futex, &g_writer, FUTEX_WAIT_PRIVATE, holder, &left, nullptr, 0);
    }
}

void end_writer_turn() {
    std::atomic_ref<int>(g_writer).store(0);
    (void)::syscall(SYS_futex, &g_writer, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void write_native_report(const platform::FaultRecord& record) {
    Prepared* p = g_prepared.load();
    if (!p || p->crash_fd < 0) return;
    struct stat st {};
    if (::fstatat(p->crash_fd, "disabled", &st, 0) == 0) return;

    char module[512];
    std::uintptr_t base = 0;
    std::uintptr_t offset = record.address;
    if (platform::fault_module_of(record.address, module, sizeof module, base)) {
        offset = record.address - base;
    } else {
        module[0] = '?';
        module[1] = '\0';
    }
    char thread[32];
    platform::fault_thread_label(thread, sizeof thread);
    FaultFacts facts{p, &record, module, offset, thread, p->crumbs->try_copy_json(g_crumbs, sizeof g_crumbs)};

    // A fresh random name; the kernel's generator needs no lock of ours.
    unsigned char rnd[16] = {};
    (void)::syscall(SYS_getrandom, rnd, sizeof rnd, 0x1 /* GRND_NONBLOCK */);
    char hex[2 * sizeof rnd];
    for (std::size_t i = 0; i < sizeof rnd; ++i) {
        hex[2 * i] = "0123456789abcdef"[rnd[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[rnd[i] & 0xf];
    }
    char name[64];
    Out report_name{name, sizeof name - 1};
    report_name.put(hex, sizeof hex);
    report_name.put(".json");
    name[report_name.len] = '\0';
    char staged[64];
    Out staged_name{staged, sizeof staged - 1};
    staged_name.put(k_native_staging_prefix);
    staged_name.put(hex, sizeof hex);
    staged_name.put(".json");
    staged[staged_name.len] = '\0';

    // First the report without its stack, and the line on standard error: taking the stack is the one
    // step that may go wrong here, and whatever happens there, this much is kept.
    std::size_t message_at = 0, message_end = 0;
    std::size_t len = build_report(facts, "", 0, message_at, message_end);
    int pending_fd = p->pending_fd.load();
    if (pending_fd < 0) {
        pending_fd = open_pending(p->crash_fd);
        p->pending_fd.store(pending_fd);
    }
    const bool written = pending_fd >= 0 && place_report_file(*p, pending_fd, staged, name, len);
    // The log line goes straight to standard error: the logger may hold a lock.
    char line[2048];
    Out l{line, sizeof line};
    l.put("[velorn] app_lib::crash::native: ");
    l.put(g_report + message_at, message_end - message_at);
    l.put(" (iş parçacığı ");
    l.put(thread, std::strlen(thread));
    l.put(")\n");
    write_fd(2, line, l.len);
    if (!written) return;

    // Then the same report with its stack, moved over the first in one step.
    std::size_t stack_len = render_fault_stack(record, g_stack, sizeof g_stack);
    stack_len = char_cut(g_stack, stack_len, k_stack_limit);
    if (stack_len == 0) return;
    len = build_report(facts, g_stack, stack_len, message_at, message_end);
    (void)place_report_file(*p, pending_fd, staged, name, len);
}

void on_native_fault(const platform::FaultRecord& record) {
    const Turn turn = take_writer_turn();
    if (turn == Turn::Nested) return;
    if (!g_reported.exchange(true)) write_native_report(record);
    if (turn == Turn::Mine) end_writer_turn();
}

// The text with each path in the home folder (which names the user) written from "~", cut to at most
// `max_bytes` bytes at a character's start.
std::string without_home(std::string_view text, std::string_view home, std::size_t max_bytes) {
    std::string out;
    // Up to one byte past the bound: it tells whether the cut falls inside a character.
    auto keep = [&](std::string_view part) {
        if (out.size() <= max_bytes) out.append(part.substr(0, max_bytes + 1 - out.size()));
    };
    std::size_t from = 0;  // the text before this is in `out`
    if (!home.empty()) {
        constexpr std::string_view k_before = " [(\"'=:\t\n";
        constexpr std::string_view k_after = "/]) \"':\t\n";
        for (std::size_t at = text.find(home); at != std::string_view::npos && out.size() <= max_bytes;
             at = text.find(home, at)) {
            const std::size_t end = at + home.size();
            const bool starts = at == 0 || k_before.find(text[at - 1]) != std::string_view::npos;
            const bool ends = end == text.size() || k_after.find(text[end]) != std::string_view::npos;
            if (starts && ends) {
                keep(text.substr(from, at - from));
                keep("~");
                from = end;
            }
            at = end;
        }
    }
    keep(text.substr(from));
    return std::string(cut_to_bytes(out, max_bytes));
}

// The escaped exception's what() (or "panic"), made ready for the report by without_home. Read while
// the exception is held here, so a long text is never copied whole.
std::string panic_text(std::string_view home) {
    std::exception_ptr current = std::current_exception();
    if (!current) return "panic";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return without_home(e.what(), home, k_panic_text_limit);
    } catch (const std::string& s) {
        return without_home(s, home, k_panic_text_limit);
    } catch (const char* s) {
        return s ? without_home(s, home, k_panic_text_limit) : "panic";
    } catch (...) {
    }
    return "panic";
}

std::string home_folder() {
    const char* env = std::getenv("HOME");
    std::string home = env ? env : "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home.size() > 1 && home.front() == '/' ? home : std::string();
}

// The "panic" report of an uncaught exception, on the thread it escaped from.
void write_panic_report() {
    if (const Prepared* p = g_prepared.load(); p && p->monitor) {
        auto* monitor = const_cast<CrashMonitor*>(p->monitor);
        const auto& facts = platform::os_facts();
        char thread[32];
        platform::fault_thread_label(thread, sizeof thread);
        std::string stack(g_stack, render_stack(g_stack, sizeof g_stack));
        const std::uint64_t now = now_unix_ms();
        const std::uint64_t start = monitor->start_ms();
        ojson report;
        report["kind"] = "panic";
        report["platform"] = facts.platform;
        report["osVersion"] = facts.os_version;
        report["arch"] = facts.arch;
        report["appVersion"] = lib::k_product_version;
        // The place an exception was thrown is not known once it escaped: "?:0".
        report["message"] = panic_text(p->home) + " (?:0)";
        report["stack"] = std::move(stack);
        report["breadcrumbs"] = monitor->breadcrumbs().try_copy(k_panic_crumbs_wait).value_or(ojson::array());
        report["context"] = {{"session", monitor->session_id()},
                             {"uptimeSec", start != 0 && now > start ? (now - start) / 1000 : 0},
                             {"thread", std::string(thread)}};
        // Read at install time: the store's lock may be held by this very thread.
        report["installId"] = p->install_id_text;
        report["occurredAt"] = format_utc_millis(now_unix_ms());
        monitor->store().save_pending_report(
            report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// Uncaught exceptions: a "panic" report, then the handler that was in force before (which aborts).
[[noreturn]] void on_terminate() {
    // A fault on another thread meanwhile waits for this report as for a native one; concurrent
    // panics write theirs one after the other.
    const Turn turn = take_writer_turn();
    // The abort that follows must not be reported a second time.
    g_reported.store(true);
    if (turn != Turn::Nested) write_panic_report();
    if (turn == Turn::Mine) end_writer_turn();
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// Closes the folders of a prepared set no longer in force, once no handler can be using it (a handler
// reads the set only on its writer's turn). Left open when a report is being written for too long.
void close_folders_of(Prepared* p) {
    if (!p || (p->crash_fd < 0 && p->pending_fd.load() < 0)) return;
    const Turn turn = take_writer_turn();
    if (turn != Turn::Mine) return;
    if (const int fd = p->pending_fd.exchange(-1); fd >= 0) ::close(fd);
    if (p->crash_fd >= 0) ::close(p->crash_fd);
    p->crash_fd = -1;
    end_writer_turn();
}

}  // namespace

void install_crash_catchers(CrashMonitor& monitor) {
    auto prepared = std::make_unique<Prepared>();
    const auto& facts = platform::os_facts();
    prepared->monitor = &monitor;
    prepared->crumbs = &monitor.breadcrumbs();
    if (monitor.store().folder()) {
        core::fs::make_private_dir(*monitor.store().folder());
        prepared->crash_fd = ::open(monitor.store().folder()->c_str(), k_dir_open_flags);
        if (!own_closed_dir(prepared->crash_fd)) {
            if (prepared->crash_fd >= 0) ::close(prepared->crash_fd);
            prepared->crash_fd = -1;
        } else {
            prepared->pending_fd.store(open_pending(prepared->crash_fd));
        }
    }
    prepared->head = R"({"kind":"native_crash","platform":)" + json_string(facts.platform) +
                     R"(,"osVersion":)" + json_string(facts.os_version) + R"(,"arch":)" + json_string(facts.arch) +
                     R"(,"appVersion":)" + json_string(lib::k_product_version) + R"(,"message":)";
    prepared->session = json_string(monitor.session_id());
    prepared->install_id_text = monitor.store().read_install_id();
    prepared->install_id = json_string(prepared->install_id_text);
    prepared->home = home_folder();
    prepared->start_ms = monitor.start_ms();
    std::lock_guard lock(g_install_mutex);
    const bool has_folder = monitor.store().folder().has_value();
    Prepared* before = g_prepared.exchange(has_folder ? prepared.get() : nullptr);
    g_kept.push_back(std::move(prepared));
    close_folders_of(before);
    platform::install_fault_catcher(&on_native_fault, k_write_limit_ms);
    if (std::get_terminate() != &on_terminate) g_previous_terminate = std::set_terminate(&on_terminate);
}

void uninstall_crash_catchers(const CrashMonitor& monitor) {
    std::lock_guard lock(g_install_mutex);
    Prepared* p = g_prepared.load();
    if (p && p->monitor == &monitor) {
        g_prepared.store(nullptr);
        close_folders_of(p);
    }
}

bool native_crash_reported() { return g_reported.load(); }

std::string native_crash_message(const NativeFault& fault) {
    char buf[2048];
    Out o{buf, sizeof buf};
    put_message(o, fault.code, fault.module.c_str(), fault.offset, fault.parameter_count, fault.parameters);
    return std::string(buf, o.len);
}

std::string cut_native_stack(std::string stack) {
    stack.resize(char_cut(stack.data(), stack.size(), k_stack_limit));
    return stack;
}

}  // namespace velorn::app::crash
