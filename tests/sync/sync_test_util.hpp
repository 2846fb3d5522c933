#pragma once
// Small helpers of the sync tests: files, a command's output, a key sealer double.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/sync/config.hpp"

namespace velorn::core::sync::test {

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Runs `/bin/sh -c command`; none when it cannot run. `exit_code` gets the status.
std::optional<std::string> run_command(const std::string& command, int* exit_code = nullptr);
bool have_tool(const std::string& name);
std::string shell_quote(const std::string& s);

// Seals by tagging and reversing; opens only what it sealed. Counts nothing, checks the round trip.
class ReversingSealer final : public KeySealer {
public:
    Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed) override;
};

}  // namespace velorn::core::sync::test
