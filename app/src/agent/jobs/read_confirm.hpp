#pragma once
// The read confirmation's texts and the grants that let later reads of the same connection and
// target run without asking until the process ends or the user signs out or turns the assistant off.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/confirm/job_texts.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::uint64_t k_confirm_secs = 90;

// Title, message and the two labels; the error level for sftp_fetch, whose answer is never kept.
confirm::ConfirmTexts agent_confirm_read(std::string_view kind, std::string_view connection_name,
                                         std::string_view target, const std::optional<std::string>& path,
                                         const std::optional<std::string>& detail, bool english);

// Process-wide, guarded by one lock held for a lookup, an insertion or the clear only; never stored.
bool agent_session_grant_has(std::int64_t connection_id, const std::string& target);
// `stopped` (when given) is asked under the same lock the clear takes: a job stopped by the sign-out
// adds nothing, and a grant it added before is gone with the clear.
void agent_session_grant_add(std::int64_t connection_id, const std::string& target,
                             const std::function<bool()>& stopped = {});
// At sign-out or when the assistant is turned off: the next read asks again.
void agent_session_grants_clear();

// Reads of one connection and target put one question at a time: the turn of a read that finds
// another read's question about them open waits for that question's end (an allowed one leaves the
// session grant, which answers this read too). `on_stop` (when given) wakes the wait at the job's stop.
// The turn ends with the returned handle, which the read keeps until its own question is answered and
// its grant added.
using ReadTurnStop = std::function<std::shared_ptr<void>(std::function<void()>)>;
[[nodiscard]] std::shared_ptr<void> agent_read_question_turn(std::int64_t connection_id, const std::string& target,
                                                             const ReadTurnStop& on_stop = {});
// Reads waiting for another's question about their connection and target.
std::size_t agent_read_turns_waiting();

}  // namespace velorn::app::agent::jobs
