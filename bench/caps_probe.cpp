// One full capability probe run on this machine (the core's transport probes and the desktop probes:
// X display extensions, H.264 encoders, sound server), wall and CPU time, beside xdpyinfo reading the
// same display. Also prints the requests the publisher sends in an idle hour on a simulated clock,
// beside the count the publication spacing would allow.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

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

void probe_run(benchmark::State& state) {
    app_caps::AppProbeEnv env;
    env.desktop = std::make_shared<velorn::platform::LinuxDesktopProbe>();
    env.system = std::make_shared<velorn::platform::LinuxSystemInfo>();
    env.sound_wait = std::chrono::milliseconds(1500);
    auto system = env.system;
    for (auto _ : state) {
        // A new registration per run so the facts are gathered afresh, as a re-check does.
        velorn::core::link::session::LinkState fresh;
        cr::caps_registry_init(fresh);
        app_caps::caps_register_app_probes(fresh, env);
        auto record = cr::probe_platform_caps(fresh.probes(), cr::platform_describe(system->facts()), nullptr, "0.3.9", 0);
        benchmark::DoNotOptimize(record);
    }
}

void ref_xdpyinfo(benchmark::State& state) {
    for (auto _ : state) {
        FILE* p = ::popen("xdpyinfo -queryExtensions >/dev/null 2>&1", "r");
        if (!p || ::pclose(p) != 0) state.SkipWithError("xdpyinfo cannot read the display");
    }
}

// An idle hour: nothing changes after the first publication. Each attempt is a device list read and
// a PUT.
void print_idle_hour() {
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
    const long allowed = 2 * (3600 / cr::k_publish_spacing.count());
    std::printf("caps publisher, idle hour (simulated): %d requests; the 30 s spacing allows at most %ld\n", requests,
                allowed);
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime(); }

[[maybe_unused]] const bool k_probe = velorn::bench::register_turns("caps_probe_run", probe_run, {{"xdpyinfo", ref_xdpyinfo}}, in_ms);

}  // namespace

int main(int argc, char** argv) {
    print_idle_hour();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
