#pragma once
// One case of this test program, run in a process of its own: it passes when the process printed
// gtest's one-case pass line and exited 0 (what it printed comes with a failure).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace velorn::test::alloc_family {

inline void expect_child_case_passes(const std::vector<std::string>& argv) {
    auto child = ChildProcess::spawn(argv);
    ASSERT_TRUE(child) << child.error().text();
    std::string out;
    bool passed = false;
    for (;;) {
        auto line = (*child)->read_line(std::chrono::seconds(60));
        if (!line) break;
        out += *line + "\n";
        if (*line == "[  PASSED  ] 1 test.") passed = true;
    }
    const auto status = (*child)->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_exit(*status) << "\n" << out;
    EXPECT_TRUE(passed) << out;
}

}  // namespace velorn::test::alloc_family
