// The audio guard mode: waits for the parent to end, then undoes the restore journal it was given.

#include "app/src/link/media/audio/guard.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "app/src/link/audio/restore_journal.hpp"
#include "app/src/link/audio/restore_session.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::link::media::audio {

namespace {

namespace restore = velorn::app::link::audio;

constexpr auto k_poll = std::chrono::milliseconds(500);
constexpr auto k_grace = std::chrono::milliseconds(100);

std::optional<std::uint32_t> guard_parse_pid(std::string_view pid) {
    if (!pid.empty() && pid.front() == '+') pid.remove_prefix(1);
    std::uint32_t parent = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), parent);
    if (pid.empty() || ec != std::errc{} || end != pid.data() + pid.size() || parent == 0)
        return std::nullopt;
    return parent;
}

bool guard_journal_there(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The parent as the journal knows it: its start token must match, so a reused id is not waited on.
// Held by a descriptor from here on; none when it has ended (or is not the journal's owner any more).
std::optional<platform::HeldProcess> guard_hold_parent(std::uint32_t parent,
                                                       const std::filesystem::path& path) {
    auto info = platform::process_info(parent);
    if (!info) return std::nullopt;
    if (auto journal = restore::journal_read(path); journal && journal->pid == parent &&
                                                    journal->start_token != 0 &&
                                                    journal->start_token != info->start_time)
        return std::nullopt;
    return platform::HeldProcess::open(*info);
}

// Without a descriptor (another user's process, or no pidfd): polls the id with its start time.
bool guard_poll_running(const platform::ProcessInfo& first) {
    auto now = platform::process_info(first.pid);
    return now && now->start_time == first.start_time;
}

}  // namespace

int audio_guard_main(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    const auto parent = guard_parse_pid(args[1]);
    if (!parent) return 2;
    const std::filesystem::path path = args[0];
    if (!guard_journal_there(path)) return 0;

    auto held = guard_hold_parent(*parent, path);
    if (held) {
        while (!held->wait_ended(k_poll))
            if (!guard_journal_there(path)) return 0;
    } else if (auto first = platform::process_info(*parent); first && first->exe) {
        // Running but not held (HeldProcess refuses other users' processes): only when the journal
        // still names it as its owner.
        auto journal = restore::journal_read(path);
        const bool owner = journal && journal->pid == *parent &&
                           (journal->start_token == 0 || journal->start_token == first->start_time);
        while (owner && guard_poll_running(*first)) {
            if (!guard_journal_there(path)) return 0;
            std::this_thread::sleep_for(k_poll);
        }
    }
    std::this_thread::sleep_for(k_grace);
    if (!guard_journal_there(path)) return 0;
    const auto failures = restore::audio_journal_replay_file(path, restore::audio_restore_routing);
    if (failures.empty()) return 0;
    std::string line = "[";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) line += ", ";
        line += nlohmann::json(failures[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    line += "]";
    std::fprintf(stderr, "velorn link audio guard: %s\n", line.c_str());
    return 1;
}

}  // namespace velorn::app::link::media::audio
