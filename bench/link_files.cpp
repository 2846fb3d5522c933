// Throughput of one file between two link sessions joined by WebRTC on loopback (one process):
// over the file channel (offered, accepted, streamed, checked by BLAKE3, moved into place) and over
// the file-system channel (a download from and an upload to the peer's shared drive), each beside a
// reference copy of the same file with cp on the same disk and with scp through a loopback sshd.
//
// VELORN_BENCH_FILES_BYTES sets the file's size (default 256 MiB); the files live in a temporary
// folder under TMPDIR. The sshd is started here on a free port, with a host key and a client key made
// for the run, logging in as the user running the benchmark; it is stopped at the end. Without sshd,
// ssh-keygen or scp the scp references are skipped.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/turns.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/client.hpp"
#include "core/src/link/chan/fs/server.hpp"
#include "core/src/link/chan/fs/transfers.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "tests/link/session/session_pair.hpp"

namespace {

namespace files = velorn::core::link::chan::files;
namespace chan = velorn::core::link::chan;
namespace sp = velorn::test::session_pair;
namespace ls = velorn::core::link::session;
using nlohmann::json;

std::uint64_t file_bytes() {
    std::uint64_t n = 256ull << 20;
    if (const char* env = std::getenv("VELORN_BENCH_FILES_BYTES")) n = std::strtoull(env, nullptr, 10);
    return std::max<std::uint64_t>(n, 1);
}

struct Forward final : ls::ChanHandler {
    explicit Forward(std::shared_ptr<ls::ChanHandler> h) : h(std::move(h)) {}
    std::uint8_t kind() const override { return h->kind(); }
    void on_open(const ls::ChanContext& c) override { h->on_open(c); }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t> b, std::uint8_t codec) override {
        return h->on_message(b, codec);
    }
    void on_close(const ls::CloseCause& cause) override { h->on_close(cause); }
    std::shared_ptr<ls::ChanHandler> h;
};

// The two sessions, the source file and the folders, made once for the whole run.
struct Bench {
    std::filesystem::path dir;
    std::filesystem::path source;
    std::unique_ptr<sp::Rig> rig;
    std::unique_ptr<sp::Pair> pair;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, std::uint32_t>, std::string> states;  // dir, offer -> state
    std::map<std::uint32_t, std::string> xfers;                            // fs transfer -> state
    std::string why;

    Bench() {
        char tmpl[] = "/tmp/velorn-bench-files-XXXXXX";
        const char* base = std::getenv("TMPDIR");
        std::string t = base && *base ? std::string(base) + "/velorn-bench-files-XXXXXX" : std::string(tmpl);
        if (!::mkdtemp(t.data())) {
            why = "no temporary folder";
            return;
        }
        dir = t;
        source = dir / "source.bin";
        {
            std::ofstream out(source, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4099) % 251);
            for (std::uint64_t left = file_bytes(); left > 0;) {
                const auto n = std::min<std::uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        std::filesystem::create_directories(dir / "in");
        std::filesystem::create_directories(dir / "share" / "up");
        std::filesystem::copy_file(source, dir / "share" / "source.bin");
        rig = sp::Rig::start();
        pair = sp::make_pair(*rig, sp::PairOptions{}, &why);
        if (!pair) return;
        pair->a.context->register_service(files::files_channel_service());
        pair->b.context->register_service(files::files_channel_service());
        files::FilesHooks hooks;
        hooks.open = [this](std::int64_t device, std::shared_ptr<ls::ChanHandler> handler)
            -> chan::ChanResult<chan::fs::OpenedChannel> {
            sp::Side* from = device == 200 ? &pair->a : device == 100 ? &pair->b : nullptr;
            if (!from) return chan::chan_fail(chan::ChanError::text("peer_offline"));
            auto opened = sp::run(from->session->open_channel(3, "", std::make_unique<Forward>(std::move(handler))));
            if (!opened) return std::unexpected(opened.error());
            return chan::fs::OpenedChannel{opened->sink, opened->channel};
        };
        hooks.emitter = [this](std::string_view, const json& e) {
            std::lock_guard lock(mutex);
            states[{e.value("dir", ""), e.value("offerId", 0u)}] = e.value("state", "");
            changed.notify_all();
        };
        hooks.download_dir = [this] { return std::optional<std::filesystem::path>(dir / "in"); };
        files::files_set_hooks(hooks);
        files::set_deliver([](const files::FileOffer&) {});

        // b shares a drive; a browses it over a kind-4 channel.
        auto store = velorn::core::link::drive::drive_store();
        store->apply({velorn::core::link::drive::Drive{"vol-bench", "BENCH (bench)", dir / "share", "ext4", "", 0, 0,
                                                        false}});
        (void)store->show_confirmed("vol-bench");
        (void)store->allow_write_confirmed("vol-bench");
        pair->b.context->register_service(chan::fs::fs_channel_service());
        chan::fs::FsLinkHooks fs_hooks;
        fs_hooks.open = [this](std::int64_t device, std::shared_ptr<ls::ChanHandler> handler)
            -> chan::ChanResult<chan::fs::OpenedChannel> {
            if (device != 200) return chan::chan_fail(chan::ChanError::text("peer_offline"));
            auto opened = sp::run(pair->a.session->open_channel(4, "", std::make_unique<Forward>(std::move(handler))));
            if (!opened) return std::unexpected(opened.error());
            return chan::fs::OpenedChannel{opened->sink, opened->channel};
        };
        fs_hooks.emitter = [this](std::string_view, const json& e) {
            if (e.value("kind", "") != "progress") return;
            std::lock_guard lock(mutex);
            xfers[e.value("xfer", 0u)] = e.value("state", "");
            changed.notify_all();
        };
        chan::fs::fs_set_link_hooks(fs_hooks);
    }
    ~Bench() {
        chan::fs::fs_transfers_stop_all();
        chan::fs::fs_clients_close_all();
        chan::fs::fs_set_link_hooks({});
        files::files_stop_all();
        files::files_set_hooks({});
        pair.reset();
        rig.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    std::string wait(const std::string& d, std::uint32_t offer, const std::set<std::string>& wanted) {
        std::unique_lock lock(mutex);
        std::string st;
        changed.wait_for(lock, std::chrono::minutes(10), [&] {
            auto it = states.find({d, offer});
            if (it == states.end() || !wanted.contains(it->second)) return false;
            st = it->second;
            return true;
        });
        return st;
    }
};

std::string wait_xfer(Bench& b, std::uint32_t xfer) {
    std::unique_lock lock(b.mutex);
    std::string st;
    b.changed.wait_for(lock, std::chrono::minutes(10), [&] {
        auto it = b.xfers.find(xfer);
        if (it == b.xfers.end() || it->second == "running" || it->second == "queued") return false;
        st = it->second;
        return true;
    });
    return st;
}

Bench& bench() {
    static Bench b;
    return b;
}

void clear_received() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bench().dir / "in", ec))
        std::filesystem::remove_all(e.path(), ec);
}

void ours(benchmark::State& state) {
    auto& b = bench();
    if (!b.pair) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    for (auto _ : state) {
        auto offer = files::files_offer(200, {b.source});
        if (!offer) {
            state.SkipWithError(offer.error().c_str());
            return;
        }
        b.wait("in", *offer, {"offered"});
        if (files::files_start_transfer(100, *offer)) {
            state.SkipWithError("start failed");
            return;
        }
        if (b.wait("in", *offer, {"done", "error", "cancelled"}) != "done") {
            state.SkipWithError("transfer failed");
            return;
        }
        state.PauseTiming();
        clear_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes()));
}

void fs_download(benchmark::State& state) {
    auto& b = bench();
    if (!b.pair) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    auto client = chan::fs::fs_channel_open(200);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    auto entry = (*client)->stat("vol-bench", "source.bin");
    if (!entry) {
        state.SkipWithError(entry.error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto xfer = chan::fs::fs_transfer_start(*client, "vol-bench", "source.bin", *entry, "source.bin",
                                                      b.dir / "in" / "source.bin");
        if (wait_xfer(b, xfer) != "done") {
            state.SkipWithError("download failed");
            return;
        }
        state.PauseTiming();
        clear_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes()));
}

void fs_upload(benchmark::State& state) {
    auto& b = bench();
    if (!b.pair) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    auto client = chan::fs::fs_channel_open(200);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto ids = chan::fs::fs_upload_start(*client, "vol-bench", "up", {b.source});
        if (ids.size() != 1 || wait_xfer(b, ids[0]) != "done") {
            state.SkipWithError("upload failed");
            return;
        }
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(b.dir / "share" / "up", ec);
        std::filesystem::create_directories(b.dir / "share" / "up", ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes()));
}

void ref_cp(benchmark::State& state) {
    auto& b = bench();
    const std::string cmd = "cp '" + b.source.string() + "' '" + (b.dir / "in" / "copy.bin").string() + "' && sync -f '" +
                            (b.dir / "in").string() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
        state.PauseTiming();
        clear_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes()));
}

// A loopback sshd for the scp references, started on first use and stopped at exit.
struct Sshd {
    std::filesystem::path state;
    std::string scp;  // the common part of every scp command
    std::string target;  // user@127.0.0.1
    std::string why;
    pid_t pid = 0;

    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }

    explicit Sshd(const std::filesystem::path& dir) : state(dir / "sshd") {
        const passwd* pw = ::getpwuid(::getuid());
        const std::string sshd = "/usr/sbin/sshd";
        if (!pw || ::access(sshd.c_str(), X_OK) != 0 || std::system("command -v scp ssh-keygen >/dev/null") != 0) {
            why = "sshd, scp or ssh-keygen is not installed";
            return;
        }
        std::filesystem::create_directories(state);
        const std::string s = state.string();
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + s + "/host' && ssh-keygen -q -t ed25519 -N '' -f '" +
                         s + "/client' && cp '" + s + "/client.pub' '" + s + "/authorized_keys'")
                            .c_str()) != 0) {
            why = "ssh-keygen failed";
            return;
        }
        const int port = free_port();
        {
            std::ofstream c(state / "sshd_config");
            c << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << s << "/host\nPidFile " << s
              << "/sshd.pid\nAuthorizedKeysFile " << s << "/authorized_keys\nStrictModes no\nUsePAM no\n"
              << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              << "PermitRootLogin prohibit-password\nAllowUsers " << pw->pw_name << "\n"
              << "Subsystem sftp internal-sftp\n";
        }
        if (::getuid() == 0) std::filesystem::create_directories("/run/sshd");
        if (std::system((sshd + " -f '" + s + "/sshd_config' -E '" + s + "/sshd.log'").c_str()) != 0) {
            why = "sshd did not start";
            return;
        }
        for (int i = 0; i < 100 && pid == 0; ++i) {
            std::ifstream in(state / "sshd.pid");
            if (!(in >> pid)) pid = 0;
            if (pid == 0) ::usleep(50'000);  // sshd writes its pid file once it listens
        }
        if (pid == 0) {
            why = "sshd did not start";
            return;
        }
        target = std::string(pw->pw_name) + "@127.0.0.1";
        scp = "scp -q -B -i '" + s + "/client' -P " + std::to_string(port) +
              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR ";
    }
    ~Sshd() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

Sshd& sshd() {
    static Sshd s(bench().dir);
    return s;
}

// scp of the source file to the peer (push) or from the peer's share (pull), synced like ours.
void scp_copy(benchmark::State& state, bool pull) {
    auto& b = bench();
    auto& s = sshd();
    if (s.scp.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    const std::string to = (b.dir / "in" / "scp.bin").string();
    const std::string cmd = s.scp +
                            (pull ? s.target + ":'" + (b.dir / "share" / "source.bin").string() + "' '" + to + "'"
                                  : "'" + b.source.string() + "' " + s.target + ":'" + to + "'") +
                            " && sync -f '" + (b.dir / "in").string() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("scp failed");
            return;
        }
        state.PauseTiming();
        clear_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes()));
}

void ref_scp_push(benchmark::State& state) { scp_copy(state, false); }
void ref_scp_pull(benchmark::State& state) { scp_copy(state, true); }

const auto once = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
};
const bool registered = velorn::bench::register_turns("link_files", ours, {{"cp", ref_cp}, {"scp", ref_scp_push}},
                                                                    once) &&
                        velorn::bench::register_turns("link_fs_download", fs_download,
                                                      {{"cp", ref_cp}, {"scp", ref_scp_pull}}, once) &&
                        velorn::bench::register_turns("link_fs_upload", fs_upload,
                                                      {{"cp", ref_cp}, {"scp", ref_scp_push}}, once);

}  // namespace

BENCHMARK_MAIN();
