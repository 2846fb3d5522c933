#include "core/src/ssh/terminal.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/src/ssh/connection_impl.hpp"

namespace velorn::core::ssh {

Result<std::shared_ptr<TerminalQueue>> TerminalQueue::create() {
    std::shared_ptr<TerminalQueue> q(new TerminalQueue());
    q->m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->m_fd < 0) return fail(Error::from_errno(errno));
    return q;
}

TerminalQueue::~TerminalQueue() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {
void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
}  // namespace

TerminalQueue::Push TerminalQueue::push(TerminalCommand command) {
    {
        std::lock_guard lock(m_mutex);
        if (m_receiving_closed) return Push::NoReceiver;
        if (command.kind == TerminalCommand::Kind::Data) {
            if (command.data.size() > k_terminal_input_held - std::min(m_input_held, k_terminal_input_held))
                return Push::Full;
            m_input_held += command.data.size();
        }
        m_items.push_back(std::move(command));
    }
    wake(m_fd);
    return Push::Queued;
}

void TerminalQueue::close_sending() {
    {
        std::lock_guard lock(m_mutex);
        m_sending_closed = true;
    }
    wake(m_fd);
}

std::deque<TerminalCommand> TerminalQueue::take() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(m_fd, &count, sizeof count);
    std::lock_guard lock(m_mutex);
    return std::exchange(m_items, {});
}

void TerminalQueue::output_taken() {
    {
        std::lock_guard lock(m_mutex);
        m_output_taken = true;
    }
    wake(m_fd);
}

bool TerminalQueue::take_output_taken() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_output_taken, false);
}

void TerminalQueue::pause_output(bool paused) {
    {
        std::lock_guard lock(m_mutex);
        m_output_paused = paused;
    }
    wake(m_fd);
}

bool TerminalQueue::output_paused() {
    std::lock_guard lock(m_mutex);
    return m_output_paused;
}

bool TerminalQueue::sending_closed() {
    std::lock_guard lock(m_mutex);
    return m_sending_closed && m_items.empty();
}

void TerminalQueue::close_receiving() {
    std::lock_guard lock(m_mutex);
    m_receiving_closed = true;
    m_items.clear();
    m_input_held = 0;
}

void TerminalQueue::input_sent(std::size_t n) {
    std::lock_guard lock(m_mutex);
    m_input_held -= std::min(n, m_input_held);
}

struct Terminal::Impl {
    std::unique_ptr<Connection> connection;
    ssh_channel channel = nullptr;
    ~Impl() {
        // The close goes out as far as the socket takes it: a server that reads nothing holds no one.
        if (connection) ssh_set_blocking(session(), 0);
        if (channel) {
            if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
    }
    ssh_session session() { return connection->impl().session; }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Terminal::~Terminal() = default;

Result<std::unique_ptr<Terminal>> Terminal::open(std::unique_ptr<Connection> connection, std::uint32_t cols,
                                                 std::uint32_t rows) {
    auto impl = std::make_unique<Impl>();
    impl->connection = std::move(connection);
    ssh_session s = impl->session();
    impl->channel = ssh_channel_new(s);
    if (!impl->channel) return fail(session_call_failed("Kanal açılamadı: ", s, SSH_ERROR));
    if (const int rc = ssh_channel_open_session(impl->channel); rc != SSH_OK)
        return fail(session_call_failed("Kanal açılamadı: ", s, rc));
    if (const int rc = ssh_channel_request_pty_size(impl->channel, "xterm-256color", static_cast<int>(cols),
                                                    static_cast<int>(rows));
        rc != SSH_OK)
        return fail(session_call_failed("PTY isteği başarısız: ", s, rc));
    if (const int rc = ssh_channel_request_shell(impl->channel); rc != SSH_OK)
        return fail(session_call_failed("Shell isteği başarısız: ", s, rc));
    return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

namespace {
// Input handed to the library at a time, and only once what it was given last has left for the socket:
// a server that reads nothing off its socket holds at most this (and the library's framing) here.
constexpr std::size_t k_input_piece = 256 * 1024;

struct LoopState {
    std::string pending;  // output not yet given to the reader
    bool ended = false;
};

// Everything that arrives is taken: data left in the library's buffer cannot be read any more once the
// server has closed the channel. The loop bounds `pending` by not reading the connection instead.
int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
    static_cast<LoopState*>(userdata)->pending.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
}

void on_channel_end(ssh_session, ssh_channel, void* userdata) { static_cast<LoopState*>(userdata)->ended = true; }

// Leaves the wake-up as it is: only the queue's take() clears it, after every poll of the loop. The
// library polls the loop's descriptors too, inside a write's flush: a handler that cleared the wake-up
// there would lose a command (a Close) queued since the last take(), and the loop would sleep until
// the connection next stirred, which, with a server that reads nothing, may be never.
int on_wake(socket_t, int, void*) { return 0; }

// The socket takes writes again while the connection is not read.
int on_writable(socket_t, int revents, void* userdata) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) *static_cast<bool*>(userdata) = true;
    return 0;
}
}  // namespace

void Terminal::run(TerminalQueue& queue, const std::function<void(std::span<const std::byte>)>& on_output) {
    LoopState st;
    ssh_channel_callbacks_struct cb{};
    cb.userdata = &st;
    cb.channel_data_function = on_channel_data;
    cb.channel_eof_function = on_channel_end;
    cb.channel_close_function = on_channel_end;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(m_impl->channel, &cb);

    // Gives the reader the next piece of `pending`.
    const auto give = [&] {
        const std::size_t n = std::min(st.pending.size(), k_terminal_output_batch);
        on_output(std::span<const std::byte>(reinterpret_cast<const std::byte*>(st.pending.data()), n));
        st.pending.erase(0, n);
    };

    ssh_session session = m_impl->session();
    // Writes never wait for the socket: what it does not take at once leaves as the loop polls it.
    ssh_set_blocking(session, 0);
    ssh_event event = ssh_event_new();
    bool reading = false;  // the connection is polled along with the queue
    const auto read_connection = [&](bool on) {
        if (on == reading) return true;
        const int rc = on ? ssh_event_add_session(event, session) : ssh_event_remove_session(event, session);
        reading = on;
        return rc == SSH_OK;
    };
    // Whether the library still holds bytes for the socket. Its flag for that is cleared only as the
    // session is polled; while it is not, a flush tells (it does nothing once all has left).
    const auto write_held = [&] {
        if (!(ssh_get_poll_flags(session) & SSH_WRITE_PENDING)) return false;
        return reading || ssh_blocking_flush(session, 0) != SSH_OK;
    };
    // While the connection is not read, a write the library holds still leaves: the socket is watched
    // for room and the library flushes it (input such as a Ctrl-C must not wait for the reader).
    const socket_t sock = ssh_get_fd(session);
    bool watching = false;
    bool writable = false;
    const auto watch_writes = [&](bool on) {
        if (on == watching) return;
        if (on) watching = ssh_event_add_fd(event, sock, POLLOUT, on_writable, &writable) == SSH_OK;
        else {
            ssh_event_remove_fd(event, sock);
            watching = false;
        }
    };
    bool closing = false;
    // Commands taken from the queue and not yet carried out, in order. Input goes out only as far as
    // the server's window reaches, so a server that takes none never holds the loop (a Close, the
    // output) inside a blocked write; the rest waits here for the window.
    std::deque<TerminalCommand> outgoing;
    std::size_t sent = 0;  // of the first item's data
    const auto send_outgoing = [&] {
        while (!outgoing.empty()) {
            // What the library holds for the socket leaves first (a server may advertise a window
            // and read nothing).
            if (write_held()) return;
            TerminalCommand& c = outgoing.front();
            if (c.kind == TerminalCommand::Kind::Data) {
                const std::size_t window = ssh_channel_window_size(m_impl->channel);
                const std::size_t n = std::min({window, c.data.size() - sent, k_input_piece});
                if (n == 0 && sent < c.data.size()) return;
                // Errors are ignored; a lost connection ends the loop on the next pass.
                const int w = n ? ssh_channel_write(m_impl->channel, c.data.data() + sent, static_cast<uint32_t>(n)) : 0;
                if (w > 0) {
                    sent += static_cast<std::size_t>(w);
                    queue.input_sent(static_cast<std::size_t>(w));
                }
                if (w >= 0 && sent < c.data.size()) {
                    if (w == static_cast<int>(n) && n > 0) continue;  // a whole piece: the next, once it has left
                    return;  // the window is used up, or the library cannot send now
                }
            } else {
                (void)ssh_channel_change_pty_size(m_impl->channel, static_cast<int>(c.cols), static_cast<int>(c.rows));
            }
            outgoing.pop_front();
            sent = 0;
        }
    };
    if (event && ssh_event_add_fd(event, queue.wake_fd(), POLLIN, on_wake, nullptr) == SSH_OK) {
        bool given = false;  // a piece is with the reader and not yet taken
        while (!closing && !st.ended) {
            if (queue.take_output_taken()) given = false;
            if (!given && !st.pending.empty() && !queue.output_paused()) {
                give();
                given = true;
            }
            // While the reader holds a piece and another waits, nothing more is read: no window
            // adjustment goes out, and the server stops once the window it has is used up.
            const bool read_on = st.pending.size() < k_terminal_output_batch;
            if (read_on) watch_writes(false);  // the session's own polling flushes then
            if (!read_connection(read_on)) break;
            watch_writes(!read_on && write_held());
            if (ssh_event_dopoll(event, -1) == SSH_ERROR) break;
            if (std::exchange(writable, false) && ssh_blocking_flush(session, 0) == SSH_ERROR) break;
            if (st.ended || !ssh_is_connected(session)) break;
            // A command may come while a write runs: take until nothing is left. The wake-up stays
            // until a take() all the same, so what comes after the last one wakes the next poll.
            for (auto batch = queue.take(); !batch.empty() && !closing; batch = queue.take()) {
                for (auto& c : batch) {
                    if (c.kind == TerminalCommand::Kind::Close) {
                        closing = true;
                        break;
                    }
                    outgoing.push_back(std::move(c));
                }
                // Before a Close, what the server's window takes still goes out; nothing waits for more.
                send_outgoing();
            }
            send_outgoing();  // the window may have grown
            if (queue.sending_closed()) closing = true;
        }
        watch_writes(false);
        read_connection(false);
        ssh_event_remove_fd(event, queue.wake_fd());
    }
    if (event) ssh_event_free(event);
    ssh_remove_channel_callbacks(m_impl->channel, &cb);
    queue.close_receiving();
    // The server ended the session: its last output still goes out, before the end is announced.
    if (!closing) {
        while (!st.pending.empty()) give();
    }
}

}  // namespace velorn::core::ssh
