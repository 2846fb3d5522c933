#pragma once
// Runs a case's sides in turns: a warm-up round, then rounds of ours followed by each reference
// (A B A B ...), every run a benchmark of its own under the side's name ("<case>:ours",
// "<case>:ref:<tool>"). bench/report.py pairs the runs of one round, drops the warm-up and prints the
// median of the pairwise ratios with their minimum and maximum. VELORN_BENCH_ROUNDS sets the rounds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velorn::bench {

using Body = std::function<void(benchmark::State&)>;
using Setup = std::function<void(benchmark::internal::Benchmark*)>;

inline int bench_rounds() {
    const char* v = std::getenv("VELORN_BENCH_ROUNDS");
    const int n = v && *v ? std::atoi(v) : 5;
    return n > 0 ? n : 1;
}

// Registers the warm-up and the rounds; returns true so it can initialise a namespace-scope constant.
inline bool register_turns(const std::string& case_name, Body ours, std::vector<std::pair<std::string, Body>> refs,
                           const Setup& setup = {}) {
    const int rounds = bench_rounds();
    auto add = [&](const std::string& name, const Body& body) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& s) { body(s); });
        if (setup) setup(b);
    };
    for (int round = 0; round <= rounds; ++round) {
        add(case_name + ":ours", ours);
        for (const auto& [tool, body] : refs) add(case_name + ":ref:" + tool, body);
    }
    return true;
}

}  // namespace velorn::bench
