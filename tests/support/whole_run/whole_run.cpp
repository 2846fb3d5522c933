// Linked into every test executable (tests/CMakeLists.txt): a run passes only when its cases ran. Two
// ways a run would otherwise pass with nothing behind it:
// - no case selected: a filter that names no case (a case renamed under an entry's --gtest_filter) or a
//   shard left empty. A filter a developer gives through GTEST_FILTER may leave a shard empty: that run
//   still passes.
// - the process exiting while a case is under way (code under test calling exit() with status 0): the
//   case and every one after it never ran, yet the process ends with a success. It now ends with 1,
//   naming the case. A forked child's exit, and a death test's, are theirs to decide.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velorn::test {
namespace whole_run {

pid_t g_runner = 0;

void on_exit_during_case() {
    if (::getpid() != g_runner || ::testing::internal::InDeathTestChild()) return;
    const auto* running = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!running) return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "the process exited during %s.%s: it and the cases after it did not run to their end\n",
                 running->test_suite_name(), running->name());
    std::fflush(stderr);
    ::_exit(1);
}

class WholeRun final : public ::testing::EmptyTestEventListener {
  public:
    void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
        if (unit.test_to_run_count() == 0 && !std::getenv("GTEST_FILTER"))
            ADD_FAILURE() << "no case was selected to run (filter \"" << GTEST_FLAG_GET(filter)
                          << "\"): an entry that runs no case does not pass";
    }
};

// The framework's instance first: it then ends after the check at exit, which reads it.
[[maybe_unused]] const bool k_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WholeRun);
    g_runner = ::getpid();
    std::atexit(on_exit_during_case);
    return true;
}();

}  // namespace whole_run
}  // namespace velorn::test
