#pragma once
// Logging: level Info by default, to standard output and a size-capped file, one target per module
// ("app::kvm::relay"). Before init() lines go to standard error with the prefix "[velorn] ".

#include <fmt/core.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

namespace velorn::log {

enum class Level { trace, debug, info, warn, error };

inline constexpr std::size_t k_max_file_bytes = 5'000'000;

struct Options {
    std::filesystem::path file;  // empty: no file
    bool to_stdout = true;
    Level level = Level::info;
    std::size_t max_file_bytes = k_max_file_bytes;
};

// Starts logging; a second call changes nothing. Never fails: a file that cannot be opened is
// reported on standard error and logging goes on without it.
void init(const Options& options);
bool is_up();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view text);
// Flushes the sinks (at exit and before aborting).
void flush();

// A module's log target: `inline constexpr log::Target k_log{"core::ctx::runtime"};`.
struct Target {
    std::string_view name;

    template <class... A>
    void emit(Level level, fmt::format_string<A...> f, A&&... args) const {
        if (enabled(level)) write(level, name, fmt::format(f, std::forward<A>(args)...));
    }
    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::debug, f, std::forward<A>(a)...); }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::info, f, std::forward<A>(a)...); }
    template <class... A>
    void warn(fmt::format_string<A...> f, A&&... a) const { emit(Level::warn, f, std::forward<A>(a)...); }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::error, f, std::forward<A>(a)...); }
};

}  // namespace velorn::log
