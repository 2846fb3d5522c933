#include "app/src/share/kind.hpp"

#include "core/src/base/ascii.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::share {

std::string_view p2p_kind_name(P2pKind kind) {
    switch (kind) {
        case P2pKind::Http:
            return "http";
        case P2pKind::Tcp:
            return "tcp";
        case P2pKind::Udp:
            return "udp";
    }
    return "http";
}

Result<P2pKind> p2p_parse_kind(const std::optional<std::string>& text) {
    const std::string name = text ? ascii_lower(trim_unicode_space(*text)) : std::string();
    if (name.empty() || name == "http") return P2pKind::Http;
    if (name == "tcp") return P2pKind::Tcp;
    if (name == "udp") return P2pKind::Udp;
    return fail(Error::message("Geçersiz oda türü"));
}

}  // namespace velorn::app::share
