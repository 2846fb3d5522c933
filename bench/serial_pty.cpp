// Serial throughput over a pty pair: 16 MiB written with serial.write and read at the far end, and
// 16 MiB written at the far end and delivered as serial.data events, beside socat relaying the same
// bytes between two ptys in the same run. Also the process's CPU while a serial port and a HID device
// stay open and idle: the device sits in a umockdev testbed of a child run of this executable under
// umockdev-wrapper (the testbed needs its preload library, which the other cases run without).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/hid.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "bench/turns.hpp"
#include "tests/support/app_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_total = 16u << 20;
constexpr std::size_t k_call = 65536;  // serial.write's most per call
const std::string k_id = "sp_0000000000bench0";

std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> b(k_total);
    std::uint32_t x = 2463534242u;
    for (auto& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Reads from `fd` until `want` bytes came; false after 60 s.
bool drain(int fd, std::size_t want) {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (got < want && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return got >= want;
}

// Writes all of `p` to `fd`; false on a failure or after 60 s.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (n > 0) {
        if (Clock::now() >= end) return false;
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, 1000) <= 0) continue;
        const auto k = ::write(fd, p, n);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (k > 0) p += k, n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Ends a child: SIGTERM, and SIGKILL when it has not gone 5 s later (a socat once stayed in its select
// after SIGTERM and held the whole run up).
void stop_child(pid_t pid) {
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    pollfd p{exited, POLLIN, 0};
    if (exited < 0 || ::poll(&p, 1, 5000) != 1) ::kill(pid, SIGKILL);
    if (exited >= 0) ::close(exited);
    ::waitpid(pid, nullptr, 0);
}

struct Fixture {
    std::string error;
    std::unique_ptr<velorn::test::AppHarness> harness;
    std::vector<std::uint8_t> data = payload();
    std::vector<OJson> pieces;  // serial.write arguments, 64 KiB each
    int master = -1;
    std::string slave;

    Fixture() {
        if (::system("command -v socat >/dev/null") != 0) {
            error = "socat is not installed";
            return;
        }
        for (std::size_t at = 0; at < k_total; at += k_call)
            pieces.push_back({{"data", velorn::app::ext::hw_base64(std::span(data.data() + at, k_call))}});
        harness = std::make_unique<velorn::test::AppHarness>();
        int s = -1;
        char name[128] = {};
        if (::openpty(&master, &s, name, nullptr, nullptr) != 0) {
            error = "no pty";
            return;
        }
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        slave = name;
        auto st = velorn::app::ext::hw_state(harness->app());
        std::lock_guard lock(st->grants_mutex);
        st->grants[k_id] = {"acme.bench", "page", slave, "Bench", 0, false, velorn::app::ext::HwKind::Serial};
    }
    ~Fixture() {
        harness.reset();
        if (master >= 0) ::close(master);
    }
    velorn::app::ext::DeviceGrant grant() { return *velorn::app::ext::hw_grant_get(harness->app(), k_id); }
    bool open() {
        return bool(velorn::app::ext::serial_call(harness->app(), "open", k_id, grant(), OJson{{"options", {{"baudRate", 4000000}}}}));
    }
    void close() { velorn::app::ext::serial_call(harness->app(), "close", k_id, grant(), OJson::object()); }
    // Bytes delivered in serial.data events since the last call, the events taken as they are counted.
    // The Base64 is measured where it stands in the event's text (it ends the text, before `"}}`): a
    // JSON parse here would cost this thread more than the port's reader spends on the same bytes,
    // and the figure would be this counter's.
    std::size_t delivered() {
        static constexpr std::string_view k_data = "\"data\":\"", k_tail = "\"}}";
        std::size_t sum = 0;
        for (const auto& e : harness->shell().take_emitted("ext:hw")) {
            if (e.window != "main") continue;
            const std::string_view text = e.payload;
            const auto at = text.rfind(k_data);
            if (at == std::string_view::npos || !text.ends_with(k_tail) ||
                text.find("\"name\":\"serial.data\"") == std::string_view::npos)
                continue;
            const auto d = text.substr(at + k_data.size(), text.size() - at - k_data.size() - k_tail.size());
            sum += d.size() / 4 * 3 - (d.ends_with("==") ? 2 : d.ends_with("=") ? 1 : 0);
        }
        return sum;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void write_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        if (!f.open()) return state.SkipWithError("serial.open failed");
        const auto t0 = Clock::now();
        std::thread far([&] { drain(f.master, k_total); });
        for (const auto& args : f.pieces)
            if (!velorn::app::ext::serial_call(f.harness->app(), "write", k_id, f.grant(), args)) break;
        far.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        f.close();
        f.harness->shell().clear_events();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

void read_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        f.harness->shell().clear_events();
        if (!f.open()) return state.SkipWithError("serial.open failed");
        const auto t0 = Clock::now();
        std::thread far([&] { write_all(f.master, f.data.data(), f.data.size()); });
        std::size_t sum = 0;
        const auto end = t0 + std::chrono::seconds(60);
        while ((sum += f.delivered()) < k_total && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        far.join();
        f.close();
        if (sum < k_total) return state.SkipWithError("not every byte arrived");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

// socat relaying between two ptys: the bytes go in at one end and are counted at the other.
void socat_ref(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        const fs::path dir = fs::temp_directory_path() / ("velorn-serial-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string a = (dir / "a").string(), b = (dir / "b").string();
        const std::string spec_a = "pty,raw,echo=0,link=" + a, spec_b = "pty,raw,echo=0,link=" + b;
        const char* argv[] = {"/usr/bin/socat", "-b65536", spec_a.c_str(), spec_b.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return state.SkipWithError("socat did not start");
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while ((!fs::exists(a) || !fs::exists(b)) && Clock::now() < ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int in = ::open(a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const int out = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        bool ok = in >= 0 && out >= 0;
        const auto t0 = Clock::now();
        if (ok) {
            std::thread feed([&] { write_all(in, f.data.data(), f.data.size()); });
            ok = drain(out, k_total);
            feed.join();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        stop_child(pid);
        fs::remove_all(dir);
        if (!ok) return state.SkipWithError("socat lost bytes");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

// A vendor HID device (hidraw0 on USB) in umockdev's text form, and its report descriptor.
constexpr const char* k_hid_descriptor = "0600FF0901A101150026FF007508954009018102C0";
const std::string k_hid_id = "hid_000000000bench0";

std::string hid_device_text() {
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const std::string intf = usb + "/1-1:1.0";
    const std::string hid = intf + "/0003:1234:5678.0001";
    return "P: " + hid + "/hidraw/hidraw0\nN: hidraw0\nE: DEVNAME=/dev/hidraw0\nE: SUBSYSTEM=hidraw\nE: MAJOR=240\n"
           "E: MINOR=0\nL: device=../../../0003:1234:5678.0001\n\nP: " + hid +
           "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001234:00005678\nE: HID_NAME=x\nE: HID_UNIQ=\nH: report_descriptor=" +
           k_hid_descriptor + "\n\nP: " + intf + "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n\nP: " +
           usb + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=1234\nA: idProduct=5678\nA: bcdDevice=0100\n";
}

// Answers the descriptor size hidapi asks for when it opens the node.
gboolean on_hid_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer) {
    if (umockdev_ioctl_client_get_request(c) == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* p = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(int), nullptr);
        *reinterpret_cast<int*>(p->data) = static_cast<int>(std::strlen(k_hid_descriptor) / 2);
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
    }
    umockdev_ioctl_client_complete(c, -1, ENOTTY);
    return TRUE;
}

// The child run: opens the serial port and the HID device, then prints the process's CPU seconds per
// wall second over 2 s in which neither sees data.
int idle_probe() {
    auto& f = fixture();
    if (!f.error.empty()) {
        std::fprintf(stderr, "%s\n", f.error.c_str());
        return 2;
    }
    // The port opens before the testbed exists: with one, the preload library takes the pty's ioctls
    // for a device of its own.
    if (!f.open()) return std::fprintf(stderr, "serial.open failed\n"), 2;
    UMockdevTestbed* bed = umockdev_testbed_new();
    UMockdevIoctlBase* ioctls = umockdev_ioctl_base_new();
    g_signal_connect(ioctls, "handle-ioctl", G_CALLBACK(on_hid_ioctl), nullptr);
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(bed, hid_device_text().c_str(), &err) ||
        !umockdev_testbed_attach_ioctl(bed, "/dev/hidraw0", ioctls, &err)) {
        std::fprintf(stderr, "testbed: %s\n", err ? err->message : "failed");
        return 2;
    }
    {
        auto st = velorn::app::ext::hw_state(f.harness->app());
        std::lock_guard lock(st->grants_mutex);
        st->grants[k_hid_id] = {"acme.bench", "page", "/dev/hidraw0", "Bench HID", 1, false, velorn::app::ext::HwKind::Hid};
    }
    const auto hid_grant = *velorn::app::ext::hw_grant_get(f.harness->app(), k_hid_id);
    if (auto r = velorn::app::ext::hid_call(f.harness->app(), "open", k_hid_id, hid_grant, OJson::object()); !r)
        return std::fprintf(stderr, "hid.open failed: %s\n", r.error().message.c_str()), 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the readers settle into their waits
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::getrusage(RUSAGE_SELF, &r1);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
    std::printf("%.6f %.6f\n", cpu / wall, wall);
    velorn::app::ext::hid_call(f.harness->app(), "close", k_hid_id, hid_grant, OJson::object());
    f.close();
    g_object_unref(ioctls);
    g_object_unref(bed);
    return 0;
}

constexpr const char* k_probe_flag = "--hw-idle-probe";
constexpr const char* k_wrapper = "/usr/bin/umockdev-wrapper";

// CPU seconds per wall second while an open serial port and HID device see no data (reported,
// compared with nothing), from a child run under umockdev-wrapper.
void idle_cpu(benchmark::State& state) {
    if (::access(k_wrapper, X_OK) != 0) return state.SkipWithError("umockdev-wrapper is not installed");
    const auto self = fs::read_symlink("/proc/self/exe").string();
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char* argv[] = {k_wrapper, self.c_str(), k_probe_flag, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;)
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 1;
        if (spawned == 0) ::waitpid(pid, &status, 0);
        double share = 0, wall = 0;
        if (spawned != 0 || status != 0 || std::sscanf(text.c_str(), "%lf %lf", &share, &wall) != 2)
            return state.SkipWithError("the idle probe failed");
        state.counters["cpu_share"] = share;
        state.SetIterationTime(wall);
    }
}

const bool registered = [] {
    auto setup = [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); };
    velorn::bench::register_turns("serial_write_16m", write_ours, {{"socat", socat_ref}}, setup);
    velorn::bench::register_turns("serial_read_16m", read_ours, {{"socat", socat_ref}}, setup);
    benchmark::RegisterBenchmark("hw_idle_open_cpu", idle_cpu)->UseManualTime()->Iterations(1);
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], k_probe_flag) == 0) return idle_probe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
