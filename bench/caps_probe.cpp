// One full capability probe run on this machine (the core's transport probes and the desktop probes:
// X display extensions, H.264 encoders, sound server), wall and CPU time, beside xdpyinfo reading the
// same display, with the CPU time of each ("cpu_ms": this process for ours, xdpyinfo's from outside).
// Also counts the requests the publisher sends in an idle hour on a simulated clock ("requests"),
// beside the count the publication spacing would allow.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dlfcn.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include "app/src/link/caps/desktop_probes.hpp"
#include "bench/turns.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "platform/linux/linux_desktop_probe.hpp"
#include "platform/linux/linux_system_info.hpp"

namespace {

namespace cr = velorn::core::link::caps_registry;
namespace app_caps = velorn::app::link::caps;

double cpu_ms(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// One connection held for the whole run, as the toolkit's is in the application: an X server resets when
// its last client leaves, and a probe connecting during the reset is refused.
void hold_display() {
    static void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    static xcb_connection_t* held = [] {
        auto connect = lib ? reinterpret_cast<decltype(&xcb_connect)>(::dlsym(lib, "xcb_connect")) : nullptr;
        return connect && std::getenv("DISPLAY") ? connect(nullptr, nullptr) : nullptr;
    }();
    (void)held;
}

void probe_run(benchmark::State& state) {
    hold_display();
    app_caps::AppProbeEnv env;
    env.desktop = std::make_shared<velorn::platform::LinuxDesktopProbe>();
    env.system = std::make_shared<velorn::platform::LinuxSystemInfo>();
    env.sound_wait = std::chrono::milliseconds(1500);
    auto system = env.system;
    const double cpu_before = cpu_ms(RUSAGE_SELF);
    for (auto _ : state) {
        // A new registration per run so the facts are gathered afresh, as a re-check does.
        velorn::core::link::session::LinkState fresh;
        cr::caps_registry_init(fresh);
        app_caps::caps_register_app_probes(fresh, env);
        auto record = cr::probe_platform_caps(fresh.probes(), cr::platform_describe(system->facts()), nullptr, "0.3.9", 0);
        benchmark::DoNotOptimize(record);
    }
    state.counters["cpu_ms"] = (cpu_ms(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
}

void ref_xdpyinfo(benchmark::State& state) {
    hold_display();
    const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
    for (auto _ : state) {
        FILE* p = ::popen("xdpyinfo -queryExtensions >/dev/null 2>&1", "r");
        if (!p || ::pclose(p) != 0) state.SkipWithError("xdpyinfo cannot read the display");
    }
    state.counters["cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - cpu_before) / static_cast<double>(state.iterations());
}

// An idle hour: nothing changes after the first publication. Each attempt is a device list read and
// a PUT.
int idle_hour_requests() {
    using namespace std::chrono;
    cr::PublishSchedule s;
    const cr::Instant t0{};
    s.start(t0, 1);
    int requests = 0;
    for (cr::Instant now = t0; now < t0 + hours(1); now += seconds(1)) {
        if (s.periodic_due(now)) {
            s.set_current(1);
            s.periodic_done(now);
        }
        if (s.pending() && s.earliest_attempt(now) <= now) {
            requests += 2;
            s.on_success(now, 1);
        }
    }
    return requests;
}

void idle_hour(benchmark::State& state) {
    int requests = 0;
    for (auto _ : state) benchmark::DoNotOptimize(requests = idle_hour_requests());
    state.counters["requests"] = requests;
}

// What the 30 s publication spacing allows at most: a list read and a PUT every 30 s.
void spacing_limit(benchmark::State& state) {
    long allowed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(allowed = 2 * (3600 / cr::k_publish_spacing.count()));
    state.counters["requests"] = static_cast<double>(allowed);
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime(); }

[[maybe_unused]] const bool k_probe = velorn::bench::register_turns("caps_probe_run", probe_run, {{"xdpyinfo", ref_xdpyinfo}}, in_ms);
[[maybe_unused]] const bool k_idle =
    velorn::bench::register_turns("caps_idle_hour", idle_hour, {{"spacing_limit", spacing_limit}});

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
