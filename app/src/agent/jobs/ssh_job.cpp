#include "app/src/agent/jobs/ssh_job.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/sftp_job.hpp"
#include "app/src/redis/reply_json.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::agent::jobs {

namespace {

using J = nlohmann::ordered_json;

class SshExecution final : public JobExecution {
  public:
    SshExecution(SshJobServices services, ConnectionRecord credentials, AgentJob job)
        : m_services(std::move(services)), m_credentials(std::move(credentials)), m_job(std::move(job)) {}

    Result<J> result() override {
        const bool exec = m_job.kind == "ssh_exec";
        const auto command = job_arg_str(m_job.args, "command");
        if (exec && !command) return fail(Error::message("command yok"));
        auto login = VL_TRY(ssh_login_of(m_credentials));
        struct Unwatch {
            SshExecution* self;
            ~Unwatch() { self->unwatch(); }
        } unwatch{this};
        // A cancel while the connection is made shuts its socket: the connect, the key exchange and
        // the log-in end at once.
        core::ssh::ConnectCancel cancel;
        cancel.watch = [this](int socket) { return watch(socket); };
        cancel.given_up = [this] { return m_cancel->load(); };
        auto connection = VL_TRY(m_services.connect(std::move(login), std::move(cancel)));
        if (!still_wanted()) return fail(Error::message("İptal edildi"));
        if (exec) {
            auto output = VL_TRY(core::ssh::ssh_exec_capture(*connection, *command, k_exec_capture_limit,
                                                             m_cancel.get(), [this] { return command_starts(); }));
            return exec_job_answer(output);  // the connection's release says goodbye to the server
        }
        auto sftp = VL_TRY(core::ssh::SftpClient::open(std::move(connection)));
        return sftp_run_kind(*sftp, m_job.kind, m_job.args, m_services, m_cancel);
    }

    // Shuts the socket the run waits on; a transfer's request to the service ends too. A command sent
    // to the server is first given a moment to have its process killed there; before that the socket
    // is shut at once, and the command is never sent.
    void cancel() override {
        m_cancel->store(true);
        std::unique_lock lock(m_mutex);
        m_cancelled = true;
        if (m_command_sent) m_unwatched.wait_for(lock, m_services.kill_grace, [&] { return m_socket < 0; });
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
    }

  private:
    // Tells cancel() which socket to shut, through a descriptor of its own: the socket cannot be
    // closed and its number reused while cancel() may still shut it. False when the time-out came first.
    bool watch(int socket) {
        std::lock_guard lock(m_mutex);
        if (m_socket >= 0) ::close(m_socket);
        m_socket = socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
        return !m_cancelled;
    }
    bool still_wanted() {
        std::lock_guard lock(m_mutex);
        return !m_cancelled;
    }
    // Just before the command is sent: false once cancelled, else from now on a cancel waits for its kill.
    bool command_starts() {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) return false;
        m_command_sent = true;
        return true;
    }
    void unwatch() {
        std::lock_guard lock(m_mutex);
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
        m_unwatched.notify_all();
    }

    SshJobServices m_services;
    ConnectionRecord m_credentials;
    AgentJob m_job;
    core::net::CancelToken m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_mutex;  // guards the three below
    bool m_cancelled = false;
    bool m_command_sent = false;
    int m_socket = -1;
    std::condition_variable m_unwatched;
};

}  // namespace

Result<ssh::SshLogin> ssh_login_of(const ConnectionRecord& credentials) {
    const auto host = conn_field_str(credentials, "host");
    if (!host) return fail(Error::message("Bağlantıda host yok"));
    ssh::SshLogin login;
    login.host = *host;
    login.port = conn_field_port(credentials).value_or(22);
    login.username = conn_field_str(credentials, "username").value_or("");
    if (auto password = conn_field_str(credentials, "password")) login.password.emplace(std::move(*password));
    if (auto key = conn_field_str(credentials, "privateKey")) login.private_key.emplace(std::move(*key));
    return login;
}

J exec_job_answer(const core::ssh::ExecOutput& output) {
    J out = J::object();
    out["exitCode"] = output.exit_status ? J(*output.exit_status) : J(-1);
    out["stdout"] = redis::decode_lossy(output.out);
    out["stderr"] = redis::decode_lossy(output.err);
    return out;
}

std::shared_ptr<JobExecution> ssh_execution(SshJobServices services, const DispatchedJob& dispatched,
                                            const AgentJob& job) {
    return std::make_shared<SshExecution>(std::move(services), dispatched.credentials, job);
}

}  // namespace velorn::app::agent::jobs
