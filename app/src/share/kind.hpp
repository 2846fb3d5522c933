#pragma once
// What a share makes reachable: an HTTP site, a TCP port or a UDP port.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::share {

enum class P2pKind { Http, Tcp, Udp };

// "http", "tcp" or "udp".
std::string_view p2p_kind_name(P2pKind kind);

// The kind named by `text` (white space around it ignored, any case); absent or blank is http.
// Fails with the text "Geçersiz oda türü".
Result<P2pKind> p2p_parse_kind(const std::optional<std::string>& text);

}  // namespace velorn::app::share
