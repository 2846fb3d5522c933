#include "platform/include/power_status.hpp"

#include <fstream>
#include <string>

namespace velorn::platform {
namespace {

std::string supply_first_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::optional<PowerStatus> read_power_status(const std::filesystem::path& root) {
    std::error_code ec;
    std::optional<int> percent;
    bool mains = false;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto dir = it->path();
        const std::string type = supply_first_line(dir / "type");
        if (type == "Mains") {
            if (supply_first_line(dir / "online") == "1") mains = true;
        } else if (type == "Battery" && !percent) {
            // Batteries of mice and keyboards say so with scope "Device".
            if (supply_first_line(dir / "scope") == "Device") continue;
            const std::string cap = supply_first_line(dir / "capacity");
            if (cap.empty() || cap.size() > 3 || cap.find_first_not_of("0123456789") != std::string::npos) continue;
            const int v = std::stoi(cap);
            if (v <= 100) percent = v;
        }
    }
    if (!percent) return std::nullopt;
    return PowerStatus{*percent, mains};
}

}  // namespace velorn::platform
