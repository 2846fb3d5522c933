// Command round trip from a page: invoke of a native no-op command until its promise resolves, beside
// the same fetch to a bare private scheme whose handler answers at once. Needs a display (xvfb-run -a).
// Prints both medians and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/src/startup/startup.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/fake/fixed_folders.hpp"
#include "shell/include/gtk_shell.hpp"

using namespace velorn;

namespace {

constexpr int k_calls = 10'000;

struct Bench {
    std::string root;
    std::unique_ptr<platform::FixedFolders> folders;
    std::unique_ptr<core::ctx::Runtime> runtime;
    std::unique_ptr<shell::GtkShell> shell;
    std::unique_ptr<app::startup::Application> application;
};

Bench* g_bench = nullptr;
std::optional<double> g_ours, g_ref;

std::optional<std::string> eval(const std::string& body) {
    auto result = std::make_shared<std::optional<shell::ShellResult<std::string>>>();
    g_bench->shell->evaluate("main", body,
                             [result](shell::ShellResult<std::string> r) { *result = std::move(r); });
    if (!g_bench->shell->run_until([&] { return result->has_value(); }, std::chrono::minutes(10)))
        return std::nullopt;
    if (!**result) return std::nullopt;
    return ***result;
}

// Median of 10,000 sequential calls, in microseconds. performance.now() ticks in whole milliseconds in
// the web view, so a call's time is the mean of a batch of 100 and the median is over the 100 batches.
std::optional<double> median_us(const std::string& call) {
    const std::string body = "const call = async () => { " + call +
                             " };"
                             "for (let i = 0; i < 200; ++i) await call();"
                             "const batches = []; for (let b = 0; b < " +
                             std::to_string(k_calls / 100) +
                             "; ++b) {"
                             "  const t0 = performance.now(); for (let i = 0; i < 100; ++i) await call();"
                             "  batches.push((performance.now() - t0) * 10); }"
                             "batches.sort((a, b) => a - b); return batches[batches.length >> 1];";
    auto r = eval(body);
    if (!r) return std::nullopt;
    return std::strtod(r->c_str(), nullptr);
}

void run_case(benchmark::State& state, const std::string& call, std::optional<double>& out) {
    for (auto _ : state) {
        auto us = median_us(call);
        if (!us) {
            state.SkipWithError("the page did not answer");
            return;
        }
        out = *us;
        state.SetIterationTime(*us / 1e6);
    }
    state.counters["median_us"] = out.value_or(0);
}

void ours(benchmark::State& state) {
    run_case(state, "await velorn.invoke('android_notif_request');", g_ours);
}

void bare_scheme(benchmark::State& state) {
    run_case(state,
             "await (await fetch('velorn-bare://localhost/noop', {method: 'POST', body: '{}'})).text();",
             g_ref);
}

bool set_up(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
    g_bench = new Bench();
    char tmpl[] = "/tmp/velorn-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_bench->root = tmpl;
    g_bench->folders = std::make_unique<platform::FixedFolders>(g_bench->root);
    log::Options quiet;
    quiet.to_stdout = false;
    log::init(quiet);
    std::string error;
    g_bench->runtime = core::ctx::Runtime::start({.thread_name = "velorn-rt", .workers = 2}, &error);
    shell::ShellOptions options;
    options.app_id = "com.velorn.omnidesk.bench";
    g_bench->shell = shell::GtkShell::create(&argc, &argv, options);
    if (!g_bench->runtime || !g_bench->shell) return false;
    app::startup::StartupOptions startup;
    startup.args = {"velorn"};
    startup.dirs = app::lib::AppDirs::resolve(*g_bench->folders);
    startup.folders = g_bench->folders.get();
    startup.runtime = g_bench->runtime->handle();
    startup.exec_path = "/usr/bin/velorn";
    startup.register_deep_link_handler = false;
    g_bench->application = app::startup::Application::build(*g_bench->shell, std::move(startup));
    // The reference: a scheme whose handler does nothing but answer.
    g_bench->shell->register_scheme(
        "velorn-bare", shell::answer_now([](const shell::SchemeRequest&) {
            return shell::SchemeResponse{
                200, "application/json", {{"access-control-allow-origin", "*"}}, "null"};
        }));
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    if (!g_bench->shell->open_window(spec)) return false;
    // A page of the application's origin that may reach both schemes.
    g_bench->shell->load_html("main",
                              "<html><head><script src=\"bridge.js\"></script></head><body></body></html>",
                              "velorn-app://localhost/bench.html");
    for (int i = 0; i < 600; ++i) {
        auto ready = eval("return typeof velorn === 'object' && document.readyState === 'complete';");
        if (ready && *ready == "true") return true;
        g_bench->shell->run_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!set_up(argc, argv)) {
        std::fprintf(stderr, "command_roundtrip: no display or no web view (run under xvfb-run -a)\n");
        return 0;
    }
    benchmark::RegisterBenchmark("command_roundtrip:ours", ours)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("command_roundtrip:ref:bare_scheme", bare_scheme)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ours && g_ref && *g_ref > 0) {
        std::fprintf(stderr,
                     "command_roundtrip: median %.1f us (invoke) vs %.1f us (bare scheme), ratio %.2f\n",
                     *g_ours, *g_ref, *g_ours / *g_ref);
    }
    std::fflush(stdout);
    std::_Exit(0);  // the web views and the loop are not torn down
}
