#include "core/src/ssh/sftp_write_window.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "core/src/ssh/sftp_client.hpp"

namespace velorn::core::ssh {
namespace {

constexpr std::uint8_t k_fxp_write = 6;
constexpr std::uint8_t k_fxp_status = 101;
constexpr std::uint32_t k_largest_answer = 256 * 1024;

using Failure = std::unexpected<SftpWriteFailure>;

Failure io_failure(ssh_session session, std::string_view what) {
    const char* text = ssh_get_error(session);
    return Failure(SftpWriteFailure{SftpWriteFailure::Kind::Remote,
                                    fmt::format("I/O: {}", text && *text ? text : what)});
}

void put_u32(char* at, std::uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
}

void put_u64(char* at, std::uint64_t v) {
    put_u32(at, static_cast<std::uint32_t>(v >> 32));
    put_u32(at + 4, static_cast<std::uint32_t>(v));
}

std::uint32_t get_u32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Reads exactly `len` bytes of the channel; false when it closed, failed or the session's time limit passed.
bool read_exact(ssh_channel channel, unsigned char* out, std::uint32_t len) {
    std::uint32_t got = 0;
    while (got < len) {
        const int n = ssh_channel_read(channel, out + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::uint32_t>(n);
    }
    return true;
}

struct Answer {
    std::uint32_t id = 0;
    std::uint32_t status = 0;
    std::string message;
};

// One answer of the server: a status with the id of a write request.
std::expected<Answer, SftpWriteFailure> read_status(ssh_session session, ssh_channel channel,
                                                    std::vector<unsigned char>& buf) {
    unsigned char head[4];
    if (!read_exact(channel, head, 4)) return io_failure(session, "the server did not answer");
    const std::uint32_t len = get_u32(head);
    if (len < 9 || len > k_largest_answer)
        return Failure(SftpWriteFailure{SftpWriteFailure::Kind::Remote, "Bad message: answer of a wrong size"});
    buf.resize(len);
    if (!read_exact(channel, buf.data(), len)) return io_failure(session, "the server did not answer");
    if (buf[0] != k_fxp_status)
        return Failure(SftpWriteFailure{SftpWriteFailure::Kind::Remote, "Bad message: not a status answer"});
    Answer a;
    a.id = get_u32(&buf[1]);
    a.status = get_u32(&buf[5]);
    if (len >= 13) {
        const std::uint32_t text_len = get_u32(&buf[9]);
        if (text_len <= len - 13) a.message.assign(reinterpret_cast<const char*>(&buf[13]), text_len);
    }
    return a;
}

// The channel is no longer known to stand between two answers (one was cut short or never read, or
// requests are still unanswered): the connection is cut, so that no later request of the session is
// answered by what is left of them.
Failure given_up(ssh_session session, Failure f) {
    if (const int fd = ssh_get_fd(session); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return f;
}

SftpWriteFailure refusal(const Answer& a) {
    const auto name = sftp_status_name(a.status);
    return SftpWriteFailure{SftpWriteFailure::Kind::Remote,
                            fmt::format("{}: {}", name.empty() ? "Failure" : name, a.message)};
}

}  // namespace

std::expected<void, SftpWriteFailure> sftp_write_file_pipelined(sftp_session sftp, sftp_file file, int fd,
                                                                 SftpWriteWindow window) {
    ssh_session session = sftp->session;
    ssh_channel channel = sftp->channel;
    const auto handle_len = static_cast<std::uint32_t>(ssh_string_len(file->handle));
    const char* handle = static_cast<const char*>(ssh_string_data(file->handle));
    const std::uint32_t head_len = 4 + 1 + 4 + 4 + handle_len + 8 + 4;
    std::vector<char> packet(head_len + window.piece);
    std::vector<unsigned char> answer_buf;
    struct Sent {
        std::uint32_t id;
        std::uint32_t bytes;
    };
    std::deque<Sent> outstanding;
    std::optional<SftpWriteFailure> failure;
    std::uint64_t offset = 0;
    bool sending = true;

    while (sending || !outstanding.empty()) {
        while (sending && outstanding.size() < std::max<std::size_t>(window.in_flight, 1)) {
            if (window.stop && window.stop->load()) {
                failure = SftpWriteFailure{SftpWriteFailure::Kind::Remote, "cancelled"};
                sending = false;
                break;
            }
            const ssize_t n = ::read(fd, packet.data() + head_len, window.piece);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = SftpWriteFailure{SftpWriteFailure::Kind::Local, Error::from_errno(errno).text()};
                sending = false;
                break;
            }
            if (n == 0) {
                sending = false;
                break;
            }
            const auto data_len = static_cast<std::uint32_t>(n);
            const std::uint32_t id = ++sftp->id_counter;  // shares the library's sequence of request ids
            char* at = packet.data();
            put_u32(at, head_len - 4 + data_len);
            at[4] = static_cast<char>(k_fxp_write);
            put_u32(at + 5, id);
            put_u32(at + 9, handle_len);
            std::copy(handle, handle + handle_len, at + 13);
            put_u64(at + 13 + handle_len, offset);
            put_u32(at + 21 + handle_len, data_len);
            const std::uint32_t total = head_len + data_len;
            // A failed send leaves the channel in an unknown state: the connection is given up.
            if (ssh_channel_write(channel, packet.data(), total) != static_cast<int>(total))
                return given_up(session, io_failure(session, "the request could not be sent"));
            outstanding.push_back({id, data_len});
            offset += data_len;
        }
        if (outstanding.empty()) break;
        auto answer = read_status(session, channel, answer_buf);
        if (!answer) return given_up(session, Failure(answer.error()));
        if (window.wait) window.wait->renew();
        auto it = std::find_if(outstanding.begin(), outstanding.end(), [&](const Sent& s) { return s.id == answer->id; });
        if (it == outstanding.end())
            return given_up(session, Failure(SftpWriteFailure{SftpWriteFailure::Kind::Remote,
                                                              "Bad message: answer to no request"}));
        const std::uint32_t bytes = it->bytes;
        outstanding.erase(it);
        if (answer->status == SSH_FX_OK && window.acknowledged) *window.acknowledged += bytes;
        if (answer->status != SSH_FX_OK && !failure) {
            // The first refusal ends the sending; the requests already sent are still answered.
            failure = refusal(*answer);
            sending = false;
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace velorn::core::ssh
