#pragma once
// What the clipboard's owner may hand over, one rule for every display's reads: content past its
// byte bound, and target lists past their length or with a name past its bound, answer "too_large";
// text is handed on as UTF-8 only.

#include <chrono>
#include <cstddef>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

// How long one read may take in all, however steadily its owner sends.
inline constexpr std::chrono::milliseconds k_clipboard_read_whole = std::chrono::minutes(5);

// When a read gives up: `idle` after it began or after its owner last sent something, and never
// later than `whole` after it began.
class ClipboardReadDeadline {
public:
    using Clock = std::chrono::steady_clock;

    ClipboardReadDeadline() = default;
    ClipboardReadDeadline(std::chrono::milliseconds idle, std::chrono::milliseconds whole)
        : m_idle(idle), m_end(Clock::now() + whole) {
        progressed();
    }

    // The owner sent something: the idle bound starts again.
    void progressed() { m_at = std::min(Clock::now() + m_idle, m_end); }
    Clock::time_point at() const { return m_at; }

private:
    std::chrono::milliseconds m_idle{0};
    Clock::time_point m_end;
    Clock::time_point m_at;
};

// The poll timeout until the earliest deadline of `reads` (`deadline_of` gives each one's), at most a
// minute; -1 when there is no read.
template <class Reads, class DeadlineOf>
int clipboard_poll_timeout(const Reads& reads, DeadlineOf deadline_of) {
    if (reads.empty()) return -1;
    auto first = deadline_of(*reads.begin()).at();
    for (const auto& read : reads) first = std::min(first, deadline_of(read).at());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(first - ClipboardReadDeadline::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The answer of reads whose reader is closed: "unavailable".
Error clipboard_reader_closed();

// The answer of a read its deadline cut after the owner began sending: "timeout", which callers tell
// from an empty clipboard.
Error clipboard_read_cut();

// Whether `more` bytes may join the `have` bytes already read: "too_large" once the sum passes `limit`.
Result<> clipboard_read_room(std::size_t have, std::size_t more, std::size_t limit);

// The names of an owner's `count` targets, asked of `name_at` in order: "too_large" past
// k_clipboard_max_targets targets (no name is asked then) or at the first name past
// k_clipboard_max_target_name bytes. Empty names (a target without one) are left out.
Result<std::vector<std::string>> clipboard_target_names(std::size_t count,
                                                        const std::function<std::string(std::size_t)>& name_at);

// The text of an owner's UTF-8 bytes, up to the first NUL with CRLF as LF; none when they are not
// valid UTF-8.
std::optional<std::string> selection_utf8_text(std::string bytes);
// The same of Latin-1 bytes, as UTF-8.
std::optional<std::string> selection_latin1_text(std::string bytes);

}  // namespace velorn::platform
