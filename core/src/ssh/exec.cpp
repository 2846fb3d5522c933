#include "core/src/ssh/exec.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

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
    // Waits on standard output (a short wait, so error output is looked at in between); the streams
    // are read until both are at their end.
    while (!ssh_channel_is_eof(ch.channel)) {
        if (stop && stop->load()) {
            (void)ssh_channel_request_send_signal(ch.channel, "KILL");
            return fail(Error::message("İptal edildi"));
        }
        const int n = ssh_channel_read_timeout(ch.channel, buf.data(), buf.size(), 0, 200);
        if (n == SSH_ERROR) return fail(Error::message(fmt::format("Okuma hatası: {}", ssh_get_error(s))));
        keep_piece(out.out, buf.data(), n, capture_limit);
        const int e = ssh_channel_read_nonblocking(ch.channel, buf.data(), buf.size(), 1);
        if (e == SSH_ERROR) return fail(Error::message(fmt::format("Okuma hatası: {}", ssh_get_error(s))));
        keep_piece(out.err, buf.data(), e, capture_limit);
        if (!ssh_channel_is_open(ch.channel) && n <= 0 && e <= 0) break;  // closed without an end of data
    }
    // Waits for the status (or the channel's close) that follows the end of output.
    const int status = ssh_channel_get_exit_status(ch.channel);
    if (status >= 0) out.exit_status = static_cast<std::uint32_t>(status);
    return out;
}

}  // namespace velorn::core::ssh
