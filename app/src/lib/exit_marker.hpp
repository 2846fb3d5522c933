#pragma once
// The exit marker: an instance that begins to exit writes "velorn-exiting" (its process id, a blank,
// the time in Unix milliseconds) into the private runtime folder; the next start waits, for a bounded
// time, until that process is gone.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/clock.hpp"

namespace velorn::app::lib {

inline constexpr const char* k_exit_marker_name = "velorn-exiting";

struct ExitMarker {
    std::uint32_t pid = 0;
    std::uint64_t unix_ms = 0;
};

// Lenient reading: split at any run of white space; the first two pieces are unsigned decimals with an
// optional leading '+'; more pieces are ignored. Anything else: none.
std::optional<ExitMarker> parse_exit_marker(std::string_view text);

// Writes "<pid> <ms>" (no line end) to `<runtime_dir>/velorn-exiting`, replacing any earlier one. Every
// failure is ignored.
void write_exit_marker(const std::filesystem::path& runtime_dir, const Clock& clock);

// Whether a process with this id exists and is not a zombie (kill(pid, 0), then /proc/<pid>/stat).
bool process_alive(std::uint32_t pid);

struct ExitWait {
    bool waited = false;  // a fresh marker named a live process
    std::uint32_t pid = 0;
    std::uint64_t waited_ms = 0;
    bool gone = false;  // that process ended within the limit
    // "[velorn] önceki örnek (<pid>) kapanıyordu: <ms> ms beklendi, bitti|hâlâ çalışıyor"
    std::string line() const;
};

struct ExitWaitOptions {
    std::chrono::milliseconds oldest_marker{30'000};
    std::chrono::milliseconds poll{100};
    std::chrono::seconds limit{12};
    std::function<bool(std::uint32_t)> alive = process_alive;
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

// The first step of start-up, before anything else exists: waits while a marker at most 30 s old names
// another live process, polling every 100 ms for at most 12 s. Deletes the marker once that process
// is gone; leaves it in every other case.
ExitWait wait_for_previous_instance(const std::filesystem::path& runtime_dir, const Clock& clock,
                                    const ExitWaitOptions& options = {});

}  // namespace velorn::app::lib
