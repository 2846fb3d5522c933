#include "core/src/base/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/src/fs/private_dir.hpp"

namespace velorn::log {
namespace {

std::mutex g_init_mutex;
// Set once under g_init_mutex, then only read; never freed: threads that live to the end of the
// process (a runtime nobody joins) still log while it exits, and its files are flushed by the exit.
spdlog::logger* g_logger = nullptr;
std::atomic<bool> g_up{false};
std::atomic<int> g_level{static_cast<int>(Level::info)};

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

bool breaks_line(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// One call is one line: text from outside (a server's message, an id a peer chose) cannot end it and
// start a line that looks like the application's own.
std::string_view one_line(std::string_view text, std::string& room) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return breaks_line(static_cast<unsigned char>(c)); }))
        return text;
    room.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!breaks_line(c)) {
            room += ch;
        } else if (c == '\n') {
            room += "\\n";
        } else if (c == '\r') {
            room += "\\r";
        } else {
            constexpr char k_hex[] = "0123456789abcdef";
            room += "\\x";
            room += k_hex[c >> 4];
            room += k_hex[c & 0xf];
        }
    }
    return room;
}

}  // namespace

void init(const Options& options) {
    std::lock_guard lock(g_init_mutex);
    if (g_up.load()) return;
    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!options.file.empty()) {
        try {
            // The log tells what the user did, where and with whom: its folder and every file in it
            // (each one a rotation starts, and one an earlier run left open) are this user's alone.
            core::fs::make_private_dir(options.file.parent_path());
            spdlog::file_event_handlers handlers;
            handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
                if (file != nullptr) (void)::fchmod(::fileno(file), 0600);
            };
            // One earlier file is kept beside the current one; together they stay near the cap.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                options.file.string(), options.max_file_bytes, 1, false, handlers));
        } catch (const spdlog::spdlog_ex& e) {
            std::fprintf(stderr, "[velorn] log: %s: %s\n", options.file.c_str(), e.what());
        }
    }
    auto* logger = new spdlog::logger("velorn", sinks.begin(), sinks.end());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %-5l %v");
    logger->set_level(spdlog::level::trace);
    // Every line at info and above reaches the file at once (a buffered line is lost in a crash and
    // unseen by whoever reads the file meanwhile).
    logger->flush_on(spdlog::level::info);
    g_logger = logger;
    g_level.store(static_cast<int>(options.level));
    g_up.store(true, std::memory_order_release);
}

bool is_up() { return g_up.load(std::memory_order_acquire); }

bool enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view text) {
    std::string room;
    text = one_line(text, room);
    if (!is_up()) {
        std::fprintf(stderr, "[velorn] %.*s\n", static_cast<int>(text.size()), text.data());
        return;
    }
    g_logger->log(to_spd(level), "[{}] {}", target, text);
}

void flush() {
    if (is_up()) g_logger->flush();
}

}  // namespace velorn::log
