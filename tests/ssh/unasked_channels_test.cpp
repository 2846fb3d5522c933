// A server that opens channels the client never asked for (X11, a forwarded port, the agent) while a
// command runs: each is refused at once, nothing is opened for it, and the command ends as it would.
// The server is the test's own, on loopback, made with the SSH library's server side.

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

#include "core/src/ssh/connection.hpp"
#include "core/src/ssh/exec.hpp"
#include "tests/support/temp_home.hpp"

namespace unasked_channels_test {
namespace {

using namespace velorn::core::ssh;
using namespace std::chrono_literals;

// How the server's unasked opens were answered, in order: "refused", "accepted" or "unanswered".
using Answers = std::vector<std::string>;

std::string answer_of(ssh_session session, ssh_channel channel, int rc) {
    if (rc == SSH_OK || ssh_channel_is_open(channel)) return "accepted";
    if (rc == SSH_ERROR && ssh_get_error_code(session) == SSH_REQUEST_DENIED) return "refused";
    return rc == SSH_AGAIN ? "unanswered" : std::string("failed: ") + ssh_get_error(session);
}

// One connection: the password log-in, a session channel and its command; then the unasked opens, then
// the command's output, exit status and close.
Answers serve(ssh_bind bind) {
    Answers answers;
    ssh_session session = ssh_new();
    if (ssh_bind_accept(bind, session) != SSH_OK || ssh_handle_key_exchange(session) != SSH_OK) {
        ssh_free(session);
        return {"no connection"};
    }
    // A bound on each of its own waits, so an open the client leaves unanswered ends.
    long secs = 10;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_channel channel = nullptr;
    bool exec = false;
    while (!exec) {
        ssh_message m = ssh_message_get(session);
        if (!m) break;
        const int type = ssh_message_type(m);
        const int sub = ssh_message_subtype(m);
        if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD) {
            ssh_message_auth_reply_success(m, 0);
        } else if (type == SSH_REQUEST_AUTH) {
            ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
            ssh_message_reply_default(m);
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && !channel) {
            channel = ssh_message_channel_request_open_reply_accept(m);
        } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC && channel) {
            ssh_message_channel_request_reply_success(m);
            exec = true;
        } else {
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
    }
    if (!exec) {
        ssh_disconnect(session);
        ssh_free(session);
        return {"no command"};
    }
    for (int kind = 0; kind < 3; ++kind) {
        ssh_channel unasked = ssh_channel_new(session);
        const int rc = kind == 0   ? ssh_channel_open_x11(unasked, "127.0.0.1", 6010)
                       : kind == 1 ? ssh_channel_open_reverse_forward(unasked, "127.0.0.1", 8022, "127.0.0.1", 40000)
                                   : ssh_channel_open_auth_agent(unasked);
        answers.push_back(answer_of(session, unasked, rc));
        ssh_channel_free(unasked);
    }
    ssh_channel_write(channel, "done\n", 5);
    ssh_channel_request_send_exit_status(channel, 3);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
    // Until the client has closed its end.
    while (ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel)) {
        char buf[256];
        if (ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 10'000) < 0) break;
    }
    ssh_disconnect(session);
    ssh_free(session);
    return answers;
}

TEST(SshUnaskedChannels, ChannelsTheClientDidNotAskForAreRefusedAndTheCommandEnds) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    ssh_bind bind = ssh_bind_new();
    ASSERT_NE(bind, nullptr);
    ASSERT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1"), SSH_OK);
    int zero = 0;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &zero);
    ASSERT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key), SSH_OK);
    ASSERT_EQ(ssh_bind_listen(bind), SSH_OK) << ssh_get_error(bind);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    auto served = std::async(std::launch::async, [bind] { return serve(bind); });

    velorn::test::TempDir dir;
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = ntohs(bound.sin_port);
    p.username = "alice";
    p.password = "secret";
    p.store_path = dir / "known_hosts.json";
    p.asker = [](const HostKeyQuestion&) { return true; };
    auto connection = core_ssh_connect(std::move(p));
    ASSERT_TRUE(connection) << connection.error().text();
    auto out = ssh_exec_capture(**connection, "run", 1 << 20);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->out, "done\n");
    EXPECT_EQ(out->err, "");
    EXPECT_EQ(out->exit_status, std::optional<std::uint32_t>(3));
    connection->reset();
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(served.get(), (Answers{"refused", "refused", "refused"}));
    ssh_bind_free(bind);  // and the key it was given
}

}  // namespace
}  // namespace unasked_channels_test
