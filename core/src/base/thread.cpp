#include "core/src/base/thread.hpp"

#include "platform/thread_stack/signal_stack.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace velorn {
namespace {

thread_local std::string t_name;

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    // First in, last out: a fault while the body's objects are torn down is still handled.
    const platform::ThreadSignalStack signal_stack;
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

std::optional<std::size_t> parse_stack_override(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t default_thread_stack() {
    static const std::size_t k_stack = [] {
        const char* env = std::getenv(k_thread_stack_env);
        return env ? parse_stack_override(env).value_or(k_default_thread_stack) : k_default_thread_stack;
    }();
    return k_stack;
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    const std::string shown(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shown.c_str());
}

NamedThread::NamedThread(NamedThread&& o) noexcept : m_handle(o.m_handle) { o.m_handle = 0; }

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
    if (this != &o) {
        if (joinable()) join();
        m_handle = o.m_handle;
        o.m_handle = 0;
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (joinable()) join();
}

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body,
                                       std::optional<std::size_t> stack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t size = stack.value_or(default_thread_stack());
    size = std::max<std::size_t>(size, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
    const std::string start_name = name;
    auto* start = new Start{std::move(name), std::move(body)};
    pthread_t handle{};
    const int rc = pthread_create(&handle, &attr, &thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(Error::from_errno(rc));
    }
    // Named from here too, so the name shows from the moment spawn returns.
    pthread_setname_np(handle, std::string(start_name.substr(0, 15)).c_str());
    NamedThread t;
    t.m_handle = handle;
    return t;
}

bool NamedThread::is_current() const {
    return joinable() && pthread_equal(static_cast<pthread_t>(m_handle), pthread_self());
}

void NamedThread::join() {
    if (!joinable()) return;
    pthread_join(static_cast<pthread_t>(m_handle), nullptr);
    m_handle = 0;
}

void NamedThread::detach() {
    if (!joinable()) return;
    pthread_detach(static_cast<pthread_t>(m_handle));
    m_handle = 0;
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "[velorn] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace velorn
