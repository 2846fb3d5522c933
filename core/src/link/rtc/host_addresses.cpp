#include "core/src/link/rtc/host_addresses.hpp"

#include <algorithm>

namespace velorn::core::link::rtc {
namespace {

constexpr std::string_view k_prefix = "a=candidate:";

// The blank-separated words of one line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = std::min(line.find(' '), line.size());
        out.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return out;
}

}  // namespace

std::vector<boost::asio::ip::address> rtc_host_addresses(std::string_view sdp) {
    std::vector<boost::asio::ip::address> out;
    while (!sdp.empty()) {
        const auto end = std::min(sdp.find('\n'), sdp.size());
        auto line = sdp.substr(0, end);
        sdp.remove_prefix(std::min(end + 1, sdp.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(k_prefix)) continue;
        // foundation component transport priority address port "typ" type ...
        const auto words = words_of(line.substr(k_prefix.size()));
        if (words.size() < 8 || words[6] != "typ" || words[7] != "host") continue;
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(std::string(words[4]), ec);
        if (ec || std::find(out.begin(), out.end(), address) != out.end()) continue;
        out.push_back(address);
    }
    return out;
}

}  // namespace velorn::core::link::rtc
