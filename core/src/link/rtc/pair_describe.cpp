#include "core/src/link/rtc/pair_describe.hpp"

#include <fmt/format.h>

#include <charconv>

namespace velorn::core::link::rtc {
namespace {

constexpr std::string_view k_local_prefix = "(local) ";
constexpr std::string_view k_separator = " <-> (remote) ";

struct ParsedCandidate {
    std::string_view type;
    SocketAddr address;
};

bool known_type(std::string_view type) {
    return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto end = text.find("]:");
        if (end == std::string_view::npos) return std::nullopt;
        host = text.substr(1, end - 1);
        port = text.substr(end + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    SocketAddr out;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
    boost::system::error_code error;
    out.ip = boost::asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return out;
}

// "<type> ... <address>:<port>": the first word is the type, the last the socket address.
std::optional<ParsedCandidate> parse_candidate(std::string_view text) {
    auto first = text.find(' ');
    auto last = text.rfind(' ');
    if (first == std::string_view::npos) return std::nullopt;
    ParsedCandidate out;
    out.type = text.substr(0, first);
    if (!known_type(out.type)) return std::nullopt;
    auto address = parse_socket_addr(text.substr(last + 1));
    if (!address) return std::nullopt;
    out.address = *address;
    return out;
}

bool direct_type(std::string_view type) { return type == "host" || type == "prflx"; }

}  // namespace

bool is_private_address(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    }
    auto v6 = ip.to_v6();
    auto b = v6.to_bytes();
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || v6.is_loopback();
}

std::string candidate_text(const CandidateInfo& candidate) {
    std::string_view protocol = candidate.protocol.empty() ? "udp" : std::string_view(candidate.protocol);
    const bool v6 = candidate.address.find(':') != std::string::npos;
    if (v6)
        return fmt::format("{} {} [{}]:{}", candidate_type_name(candidate.type), protocol, candidate.address,
                           candidate.port);
    return fmt::format("{} {} {}:{}", candidate_type_name(candidate.type), protocol, candidate.address,
                       candidate.port);
}

std::string pair_text(const CandidatePair& pair) {
    return std::string(k_local_prefix) + candidate_text(pair.local) + std::string(k_separator) +
           candidate_text(pair.remote);
}

std::optional<PairDescription> rtc_pair_describe(std::string_view text) {
    if (!text.starts_with(k_local_prefix)) return std::nullopt;
    auto split = text.find(k_separator, k_local_prefix.size());
    if (split == std::string_view::npos) return std::nullopt;
    auto local = parse_candidate(text.substr(k_local_prefix.size(), split - k_local_prefix.size()));
    auto remote = parse_candidate(text.substr(split + k_separator.size()));
    if (!local || !remote) return std::nullopt;

    PairDescription out;
    if (local->type == "relay" || remote->type == "relay") {
        out.path_class = LinkPath::Relay;
    } else if (direct_type(local->type) && direct_type(remote->type) &&
               is_private_address(local->address.ip) && is_private_address(remote->address.ip)) {
        out.path_class = LinkPath::Host;
        out.local = local->address;
        out.remote = remote->address;
    } else {
        out.path_class = LinkPath::Srflx;
    }
    return out;
}

}  // namespace velorn::core::link::rtc
