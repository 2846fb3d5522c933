#pragma once
// Small helpers of the sync tests: files, a command's output, a key sealer double.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/src/base/clock.hpp"

#include "core/src/ctx/app_env.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync::test {

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Runs `/bin/sh -c command`; none when it cannot run. `exit_code` gets the status.
std::optional<std::string> run_command(const std::string& command, int* exit_code = nullptr);
bool have_tool(const std::string& name);
std::string shell_quote(const std::string& s);
// `n` bytes that depend only on `seed`.
std::string random_bytes(std::size_t n, unsigned seed);

// Seals by tagging and reversing; opens only what it sealed. Counts nothing, checks the round trip.
class ReversingSealer final : public KeySealer {
public:
    Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed) override;
};

// A clock the test moves by hand.
class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_elapsed_ns.load()));
    }
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m_elapsed_ns.load()));
    }
    void advance(std::chrono::nanoseconds by) { m_elapsed_ns.fetch_add(by.count()); }

private:
    std::atomic<std::int64_t> m_elapsed_ns{0};
};

// Records the events a sync state emits.
class EventLog {
public:
    ctx::Emitter emitter();
    std::vector<std::string> names() const;
    std::vector<nlohmann::json> payloads(const std::string& name) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

}  // namespace velorn::core::sync::test
