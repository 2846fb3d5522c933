#include "shell/src/automation_picks.hpp"

#include <fstream>
#include <sstream>

namespace velorn::shell {

std::optional<std::optional<std::string>> take_automation_pick(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    in.close();
    const std::string text = all.str();
    if (text.empty()) return std::nullopt;
    const auto end = text.find('\n');
    std::string line = text.substr(0, end);
    const std::string rest = end == std::string::npos ? std::string() : text.substr(end + 1);
    const auto tmp = std::filesystem::path(file.string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << rest;
        if (!out.flush()) return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) return std::nullopt;
    if (line.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
}

}  // namespace velorn::shell
