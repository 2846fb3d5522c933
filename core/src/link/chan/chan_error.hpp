#pragma once
// The error value of link channels and link transports.

#include <cstdint>
#include <expected>
#include <string>

namespace velorn::core::link::chan {

struct ChanError {
    enum class Kind : std::uint8_t { Closed = 0, Timeout = 1, TooLarge = 2, Proto = 3, Rejected = 4, Cap = 5, Text = 6 };

    Kind kind = Kind::Closed;
    std::string detail;     // Proto, Cap and Text
    std::uint8_t code = 0;  // Rejected

    static ChanError closed() { return {Kind::Closed, {}, 0}; }
    static ChanError timeout() { return {Kind::Timeout, {}, 0}; }
    static ChanError too_large() { return {Kind::TooLarge, {}, 0}; }
    static ChanError proto(std::string d) { return {Kind::Proto, std::move(d), 0}; }
    static ChanError rejected(std::uint8_t c) { return {Kind::Rejected, {}, c}; }
    static ChanError cap(std::string d) { return {Kind::Cap, std::move(d), 0}; }
    static ChanError text(std::string t) { return {Kind::Text, std::move(t), 0}; }

    // "closed", "timeout", "too_large", "proto:<detail>", "rejected:<code>", "cap:<detail or ?>", or the text.
    std::string to_text() const;

    bool operator==(const ChanError&) const = default;
};

template <class T = void>
using ChanResult = std::expected<T, ChanError>;

inline std::unexpected<ChanError> chan_fail(ChanError e) { return std::unexpected(std::move(e)); }

}  // namespace velorn::core::link::chan
