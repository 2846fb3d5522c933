#pragma once
// A folder of the running case's own in the temporary folder, named after the process and the case.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace velorn::test {

// "<prefix>-<pid>-<case>" in the temporary folder, empty: what an earlier case of that name left there
// is removed first. The case removes it when it ends.
inline std::filesystem::path fresh_case_folder(const std::string& prefix) {
    const auto folder = std::filesystem::temp_directory_path() /
                        (prefix + "-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace velorn::test
