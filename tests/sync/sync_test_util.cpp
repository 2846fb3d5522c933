#include "tests/sync/sync_test_util.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace velorn::core::sync::test {

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::optional<std::string> run_command(const std::string& command, int* exit_code) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool have_tool(const std::string& name) {
    int code = -1;
    run_command("command -v " + name + " >/dev/null 2>&1", &code);
    return code == 0;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

Result<std::vector<std::uint8_t>> ReversingSealer::seal(std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out{'S', '1'};
    out.insert(out.end(), plain.rbegin(), plain.rend());
    return out;
}

Result<std::vector<std::uint8_t>> ReversingSealer::open(std::span<const std::uint8_t> sealed) {
    if (sealed.size() < 2 || sealed[0] != 'S' || sealed[1] != '1') return fail("unseal", "not sealed here");
    return std::vector<std::uint8_t>(sealed.rbegin(), sealed.rend() - 2);
}

ctx::Emitter EventLog::emitter() {
    return [this](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(name), payload);
    };
}

std::vector<std::string> EventLog::names() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : m_events) out.push_back(name);
    return out;
}

std::vector<nlohmann::json> EventLog::payloads(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : m_events) {
        if (n == name) out.push_back(payload);
    }
    return out;
}

void EventLog::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace velorn::core::sync::test
