#pragma once
// One command run on an SSH connection's exec channel, its two output streams captured up to a bound
// and its exit status. Blocking: call it on the thread that uses the connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ssh/connection.hpp"

namespace velorn::core::ssh {

struct ExecOutput {
    std::string out;  // standard output, bytes as sent
    std::string err;  // error output (extended data)
    std::optional<std::uint32_t> exit_status;  // none when the server sent none (a signal, a close)
};

// Runs `command` and reads until the channel ends. A piece of output is kept whole while its stream
// holds less than `capture_limit` bytes, later output of that stream is read and dropped, so each stream
// keeps at most the limit plus one piece. Failures: "Kanal açılamadı: {}", "Komut başlatılamadı: {}",
// and "Okuma hatası: {}" when the connection fails while the command runs. Once `stop` is set (looked at
// about five times a second) the command is sent the KILL signal and the call fails with
// "İptal edildi": a command that writes nothing would otherwise outlive the connection's close.
// `may_start`, when given, is asked just before the command is sent: false fails the call with
// "İptal edildi" without starting it.
Result<ExecOutput> ssh_exec_capture(Connection& connection, const std::string& command, std::size_t capture_limit,
                                    const std::atomic<bool>* stop = nullptr,
                                    const std::function<bool()>& may_start = {});

}  // namespace velorn::core::ssh
