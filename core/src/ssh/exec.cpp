#include "core/src/ssh/exec.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <poll.h>

#include <algorithm>
#include <array>

#include "core/src/ssh/connection_impl.hpp"

namespace velorn::core::ssh {

namespace {

struct ChannelGuard {
    ssh_channel channel = nullptr;
    ~ChannelGuard() {
        if (!channel) return;
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};

void keep_piece(std::string& into, const char* data, int n, std::size_t limit) {
    if (n > 0 && into.size() < limit) into.append(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<ExecOutput> ssh_exec_capture(Connection& connection, const std::string& command, std::size_t capture_limit,
                                    const std::atomic<bool>* stop, const std::function<bool()>& may_start) {
    // The exec request carries a C string: the server would run only the part before a NUL.
    if (command.find('\0') != std::string::npos) return fail(Error::message("Komutta NUL karakteri var; komut çalıştırılmadı"));
    ssh_session s = connection.impl().session;
    ChannelGuard ch{ssh_channel_new(s)};
    if (!ch.channel) return fail(session_call_failed("Kanal açılamadı: ", s, SSH_ERROR));
    if (const int rc = ssh_channel_open_session(ch.channel); rc != SSH_OK)
        return fail(session_call_failed("Kanal açılamadı: ", s, rc));
    if (may_start && !may_start()) return fail(Error::message("İptal edildi"));
    if (const int rc = ssh_channel_request_exec(ch.channel, command.c_str()); rc != SSH_OK)
        return fail(session_call_failed("Komut başlatılamadı: ", s, rc));

    ExecOutput out;
    std::array<char, 64 * 1024> buf{};
    // What one stream holds now, taken whole: the library gathers both streams (and lets the server
    // send more) whatever is read, so a stream left for the other would be gathered without end. Only
    // what it held when asked is read, so a stream that never stops still leaves the other its turn.
    const auto take = [&](int is_stderr, std::string& into) -> Result<bool> {
        int held = ssh_channel_poll(ch.channel, is_stderr);
        if (held == SSH_ERROR) return fail(Error::message(fmt::format("Okuma hatası: {}", ssh_get_error(s))));
        const bool got = held > 0;
        while (held > 0) {
            const int n = ssh_channel_read_timeout(ch.channel, buf.data(),
                                                   std::min<std::uint32_t>(static_cast<std::uint32_t>(held), buf.size()),
                                                   is_stderr, 0);
            if (n == SSH_ERROR) return fail(Error::message(fmt::format("Okuma hatası: {}", ssh_get_error(s))));
            if (n <= 0) break;
            keep_piece(into, buf.data(), n, capture_limit);
            held -= n;
        }
        return got;
    };
    // Both streams are taken at every turn until both are at their end; a turn that finds neither
    // waits for the socket (a short wait, so a stop is seen).
    while (!ssh_channel_is_eof(ch.channel)) {
        if (stop && stop->load()) {
            (void)ssh_channel_request_send_signal(ch.channel, "KILL");
            return fail(Error::message("İptal edildi"));
        }
        const bool got_out = VL_TRY(take(0, out.out));
        const bool got_err = VL_TRY(take(1, out.err));
        if (got_out || got_err) continue;
        if (!ssh_channel_is_open(ch.channel)) break;  // closed without an end of data
        pollfd wait{ssh_get_fd(s), POLLIN, 0};
        (void)::poll(&wait, 1, 200);
    }
    // Waits for the status (or the channel's close) that follows the end of output.
    const int status = ssh_channel_get_exit_status(ch.channel);
    if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
    return out;
}

}  // namespace velorn::core::ssh
