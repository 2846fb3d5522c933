// Downloading and uploading one large file (1 GiB by default; VELORN_BENCH_SFTP_MB changes it) over SFTP
// on loopback, beside OpenSSH's `sftp` in batch mode against the same server. The server comes from the
// VELORN_SSHD_* variables, or is started here with scripts/servers/sshd (as root).
// VELORN_BENCH_SFTP_DELAY_MS=50 puts bench/delay_relay.py between both clients and the server, holding
// the data that long in each direction (the cases are then named "..._delay50ms").

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "bench/support/shell.hpp"
#include "core/src/ssh/connection.hpp"
#include "core/src/ssh/sftp_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velorn;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Fixture {
    std::map<std::string, std::string> env;
    fs::path server_state;  // set when started here
    fs::path local;         // local folder
    std::string remote;     // remote folder
    std::uint64_t bytes = 0;
    std::string sftp;  // the common part of every sftp command
    std::string port;  // where the clients connect: the server's, or the delaying relay's
    std::string relay_pid;
    std::string error;

    std::string var(const std::string& name) const {
        auto it = env.find(name);
        return it == env.end() ? "" : it->second;
    }

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_SFTP_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        local = ::mkdtemp(tmpl.data());
        for (const char* name : {"VELORN_SSHD_PORT", "VELORN_SSHD_USER", "VELORN_SSHD_HOME", "VELORN_SSHD_KEY"}) {
            if (const char* v = std::getenv(name)) env[name] = v;
        }
        if (var("VELORN_SSHD_PORT").empty()) {
            server_state = local / "sshd";
            if (!velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/sshd start " +
                                         server_state.string())) {
                error = "scripts/servers/sshd did not start";
                return;
            }
            std::istringstream lines(read_text(server_state / "env"));
            for (std::string line; std::getline(lines, line);) {
                if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
            }
            if (var("VELORN_SSHD_PORT").empty()) {
                error = "no SSH server (the server script needs root)";
                return;
            }
        }
        remote = var("VELORN_SSHD_HOME") + "/bench-" + local.filename().string();
        const std::string user = var("VELORN_SSHD_USER");
        const fs::path remote_file = fs::path(remote) / "big.bin";
        fs::create_directories(remote);
        {
            std::ofstream out(remote_file, std::ios::binary);
            std::mt19937_64 rng(11);
            std::string block(16 * 1024 * 1024, '\0');
            for (auto& c : block) c = static_cast<char>(rng());
            for (std::uint64_t left = bytes; left > 0;) {
                const auto n = std::min<std::uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        fs::copy_file(remote_file, local / "upload.bin");
        velorn::bench::shell_ok("chown -R " + user + " " + remote);
        port = var("VELORN_SSHD_PORT");
        if (delay_ms() > 0 && !start_relay()) return;
        sftp = "sftp -q -b - -i " + var("VELORN_SSHD_KEY") + " -P " + port +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + user +
               "@127.0.0.1";
        if (!velorn::bench::shell_ok("command -v sftp >/dev/null")) error = "sftp is not installed";
    }
    static int delay_ms() {
        const char* d = std::getenv("VELORN_BENCH_SFTP_DELAY_MS");
        return d ? std::atoi(d) : 0;
    }
    bool start_relay() {
        const fs::path port_file = local / "relay.port";
        const std::string cmd = "python3 " + std::string(VELORN_SOURCE_DIR) + "/bench/delay_relay.py " +
                                var("VELORN_SSHD_PORT") + " " + std::to_string(delay_ms()) + " >" +
                                port_file.string() + " 2>/dev/null & echo $! >" + (local / "relay.pid").string();
        if (!velorn::bench::shell_ok(cmd)) {
            error = "the delaying relay did not start";
            return false;
        }
        relay_pid = read_text(local / "relay.pid");
        for (int i = 0; i < 100; ++i) {
            const std::string text = read_text(port_file);
            if (text.find('\n') != std::string::npos) {
                port = text.substr(0, text.find('\n'));
                return true;
            }
            ::usleep(50'000);  // the relay's start-up has nothing to wait on
        }
        error = "the delaying relay did not start";
        return false;
    }
    ~Fixture() {
        std::error_code ec;
        if (!relay_pid.empty()) velorn::bench::shell_ok("kill " + relay_pid);
        fs::remove_all(remote, ec);
        if (!server_state.empty())
            velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/sshd stop " +
                                    server_state.string());
        fs::remove_all(local, ec);
    }

    Result<std::unique_ptr<core::ssh::SftpClient>> open() const {
        core::ssh::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = static_cast<std::uint16_t>(std::stoi(port));
        p.username = var("VELORN_SSHD_USER");
        p.private_key = read_text(var("VELORN_SSHD_KEY"));
        p.store_path = local / "known_hosts.json";
        p.asker = [](const core::ssh::HostKeyQuestion&) { return true; };
        auto c = VL_TRY(core::ssh::core_ssh_connect(std::move(p)));
        return core::ssh::SftpClient::open(std::move(c));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Step>
void measure(benchmark::State& state, Step step) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(f.local / "dl.bin", ec);
        fs::remove(fs::path(f.remote) / "up.bin", ec);
        state.ResumeTiming();
        if (!step(f)) return state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void download_ours(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        auto c = f.open();
        return c && (*c)->download(f.remote + "/big.bin", f.local / "dl.bin") &&
               fs::file_size(f.local / "dl.bin") == f.bytes;
    });
}

void download_sftp(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        return velorn::bench::shell_ok("echo 'get " + f.remote + "/big.bin " + (f.local / "dl.bin").string() +
                                       "' | " + f.sftp);
    });
}

void upload_ours(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        auto c = f.open();
        return c && (*c)->upload(f.local / "upload.bin", f.remote + "/up.bin");
    });
}

void upload_sftp(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        return velorn::bench::shell_ok("echo 'put " + (f.local / "upload.bin").string() + " " + f.remote +
                                       "/up.bin' | " + f.sftp);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int delay = Fixture::delay_ms();
    const std::string suffix = delay > 0 ? "_delay" + std::to_string(delay) + "ms" : "";
    auto add = [&](const std::string& name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    };
    add("sftp_download" + suffix + ":ours", download_ours);
    add("sftp_download" + suffix + ":ref:sftp", download_sftp);
    add("sftp_upload" + suffix + ":ours", upload_ours);
    add("sftp_upload" + suffix + ":ref:sftp", upload_sftp);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
