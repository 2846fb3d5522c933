#include "core/src/kvm/relay/types.hpp"

#include <array>

#include "core/src/base/ascii.hpp"

namespace velorn::core::kvm::relay {

bool RelayCmdQueue::push(RelayCmd cmd) {
    if (m_closed.load()) return false;
    if (m_commands.fetch_add(1) >= m_limit) {
        m_commands.fetch_sub(1);
        if (!m_closed.exchange(true)) m_items.push(CmdOverflow{});
        return false;
    }
    if (std::holds_alternative<CmdClose>(cmd)) m_closing.store(true);
    return m_items.push(QueueItem(std::move(cmd)));
}

void RelayCmdQueue::senders_gone() {
    if (!m_closed.exchange(true)) m_items.push(SendersGone{});
}

std::string_view relay_trim(std::string_view text) {
    constexpr std::string_view k_blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(k_blank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(k_blank) - first + 1);
}

std::optional<CloseReason> kvm_relay_close_reason(std::string_view reason) {
    struct Row {
        std::string_view code;
        bool transient;
    };
    static constexpr std::array<Row, 13> k_rows{{{"idle", false},
                                                 {"user", false},
                                                 {"revoked", false},
                                                 {"timeout", false},
                                                 {"expired", false},
                                                 {"replaced", false},
                                                 {"daily_cap", false},
                                                 {"peer_gone", false},
                                                 {"key_changed", false},
                                                 {"rate_limited", true},
                                                 {"slow_consumer", true},
                                                 {"frame_too_large", false},
                                                 {"text_not_allowed", false}}};
    const std::string lowered = ascii_lower(relay_trim(reason));
    for (const auto& row : k_rows)
        if (row.code == lowered) return CloseReason{std::string(row.code), row.transient};
    return std::nullopt;
}

}  // namespace velorn::core::kvm::relay
