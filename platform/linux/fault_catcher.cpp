// Fatal signals on Linux: sigaction on an alternate stack, the previous actions chained, the default
// action raised again; a watchdog thread bounds the handler.

#include "platform/include/fault_catcher.hpp"

#include "platform/thread_stack/signal_stack.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace velorn::platform {
namespace {

constexpr std::array<int, 5> k_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<FaultHandler> g_handler{nullptr};
// The process that installed the handler. A child forked from it that faults before it runs another
// program is not handed to the handler: the report would speak for the parent, and the watchdog pipe
// is the parent's.
std::atomic<pid_t> g_owner{0};
struct sigaction g_previous[k_signals.size()];
std::atomic<unsigned> g_limit_ms{5000};
int g_watch_pipe[2] = {-1, -1};
int g_probe_pipe[2] = {-1, -1};
char g_unnamed[16] = {};

std::uint32_t code_of(const siginfo_t* info, int signo) {
    switch (signo) {
        case SIGSEGV: return 0xc0000005u;
        case SIGBUS: return 0xc0000006u;
        case SIGILL: return 0xc000001du;
        case SIGFPE:
            if (info && info->si_code == FPE_INTDIV) return 0xc0000094u;
            if (info && info->si_code == FPE_INTOVF) return 0xc0000095u;
            return 0xc0000090u;
        default: return 0x40000015u;
    }
}

FaultRecord record_of(int signo, const siginfo_t* info, void* context) {
    FaultRecord r;
    r.signo = signo;
    r.code = code_of(info, signo);
    [[maybe_unused]] auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc) {
        r.address = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
        r.stack_pointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
        r.frame_pointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    }
#endif
    // Only the kernel's own memory faults carry an access kind and a data address.
    if ((signo == SIGSEGV || signo == SIGBUS) && info && info->si_code > 0) {
        r.parameter_count = 2;
        r.parameters[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
        if (uc) {
            const auto err = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
            r.parameters[0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
        }
#endif
    }
    return r;
}

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// One word of this process's memory, or false when it is not mapped readable: the kernel copies it and
// reports a bad address instead of raising a fault in the caller. Where process_vm_readv is not allowed
// (some sandboxes), the word goes through a pipe made at install time: write() fails the same way.
bool read_word_safely(std::uintptr_t address, std::uintptr_t& out) {
    iovec local{&out, sizeof out};
    iovec remote{reinterpret_cast<void*>(address), sizeof out};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(sizeof out)) return true;
    if (got >= 0 || (errno != ENOSYS && errno != EPERM) || g_probe_pipe[1] < 0) return false;
    if (::write(g_probe_pipe[1], reinterpret_cast<const void*>(address), sizeof out) != static_cast<ssize_t>(sizeof out))
        return false;
    return ::read(g_probe_pipe[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

std::size_t index_of(int signo) {
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        if (k_signals[i] == signo) return i;
    }
    return 0;
}

void on_fault(int signo, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const FaultRecord record = record_of(signo, info, context);
    FaultHandler handler = g_handler.load();
    if (handler && ::getpid() == g_owner.load()) {
        const char arm = 'a';
        if (g_watch_pipe[1] >= 0) write_all(g_watch_pipe[1], &arm, 1);
        handler(record);
        const char done = 'd';
        if (g_watch_pipe[1] >= 0) write_all(g_watch_pipe[1], &done, 1);
    }
    const struct sigaction& prev = g_previous[index_of(signo)];
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(signo, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(signo);
    }
    // The default action: the process ends by this signal (raised at once, or when the faulting
    // instruction runs again after the return). No core dump: it would hold the keys and tokens in
    // memory in the clear.
    (void)::prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    errno = saved_errno;
    ::raise(signo);
}

// Ends the process when a handler started writing and did not finish in time: a crash never hangs.
void watchdog_loop(int fd) {
    char c = 0;
    for (;;) {
        const ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        if (c != 'a') continue;
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, static_cast<int>(g_limit_ms.load()));
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) continue;  // the 'd' is read on the next round
        static constexpr char k_note[] = "[velorn] crash: rapor yazımı takıldı, süreç sonlandırılıyor\n";
        write_all(2, k_note, sizeof(k_note) - 1);
        ::kill(::getpid(), SIGKILL);
    }
}

}  // namespace

void prepare_fault_stack() {
    // Owned by the thread for the life of the process: a signal may arrive at any moment until then.
    ThreadSignalStack stack;
    stack.keep();
}

void install_fault_catcher(FaultHandler handler, unsigned write_limit_ms) {
    static std::once_flag once;
    g_limit_ms.store(write_limit_ms == 0 ? 1 : write_limit_ms);
    g_owner.store(::getpid());
    g_handler.store(handler);
    std::call_once(once, [] {
        // The first backtrace() loads the unwinder; doing it now keeps that out of the handler.
        void* warm[2];
        (void)::backtrace(warm, 2);
        ::prctl(PR_GET_NAME, g_unnamed, 0, 0, 0);
        if (::pipe2(g_probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_probe_pipe[0] = g_probe_pipe[1] = -1;
        if (::pipe2(g_watch_pipe, O_CLOEXEC) == 0) {
            std::thread(with_signal_stack(watchdog_loop), g_watch_pipe[0]).detach();
        }
        prepare_fault_stack();
        for (std::size_t i = 0; i < k_signals.size(); ++i) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fault;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            ::sigaction(k_signals[i], &sa, &g_previous[i]);
        }
    });
}

bool fault_module_of(std::uintptr_t address, char* name, std::size_t cap, std::uintptr_t& base) {
    if (cap == 0) return false;
    name[0] = '\0';
    Dl_info dl{};
    if (address == 0 || ::dladdr(reinterpret_cast<void*>(address), &dl) == 0 || !dl.dli_fbase) return false;
    base = reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
    const char* file = dl.dli_fname ? dl.dli_fname : "";
    if (const char* slash = ::strrchr(file, '/')) file = slash + 1;
    std::size_t n = 0;
    while (file[n] && n + 1 < cap) {
        name[n] = file[n];
        ++n;
    }
    name[n] = '\0';
    return true;
}

int current_stack(std::uintptr_t* frames, int max) {
    static_assert(sizeof(void*) == sizeof(std::uintptr_t));
    return ::backtrace(reinterpret_cast<void**>(frames), max);
}

int fault_stack(const FaultRecord& record, std::uintptr_t* frames, int max) {
    if (max <= 0) return 0;
    char name[2];
    std::uintptr_t base = 0;
    // The unwinder reads the code at the faulting address when it finds no unwind table for it: safe
    // only where that address is mapped code (a null call ends its walk before any read).
    if (record.address == 0 || fault_module_of(record.address, name, sizeof name, base))
        return current_stack(frames, max);
    int n = 0;
    frames[n++] = record.address;
    auto in_module = [&](std::uintptr_t a) { return a != 0 && fault_module_of(a, name, sizeof name, base); };
    // A call through a bad pointer faults before the callee runs: the caller's return address is on top.
    std::uintptr_t top = 0;
    if (n < max && record.stack_pointer != 0 && read_word_safely(record.stack_pointer, top) && in_module(top))
        frames[n++] = top;
    // Then the frame-pointer chain, as far as it leads to return addresses in loaded modules.
    std::uintptr_t fp = record.frame_pointer;
    while (n < max && fp != 0 && fp % sizeof(std::uintptr_t) == 0) {
        std::uintptr_t next = 0, ret = 0;
        if (!read_word_safely(fp, next) || !read_word_safely(fp + sizeof(std::uintptr_t), ret)) break;
        if (!in_module(ret)) break;
        if (n == 0 || frames[n - 1] != ret) frames[n++] = ret;
        if (next <= fp) break;  // frames grow towards higher addresses as they return
        fp = next;
    }
    return n;
}

std::size_t fault_thread_label(char* out, std::size_t cap) {
    auto put = [&](const char* s) {
        std::size_t n = 0;
        while (s[n] && n + 1 < cap) {
            out[n] = s[n];
            ++n;
        }
        if (cap) out[n] = '\0';
        return n;
    };
    if (::syscall(SYS_gettid) == ::getpid()) return put("main");
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') return put("?");
    // A thread nobody named carries the process's own name.
    if (g_unnamed[0] != '\0' && ::strncmp(name, g_unnamed, 16) == 0) return put("?");
    return put(name);
}

}  // namespace velorn::platform
