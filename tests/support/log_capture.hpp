#pragma once
// The log of a test process, written to one file: tests look for the lines the code under test wrote.

#include <cstddef>
#include <string>

namespace velorn::test {

// Starts logging to a private file on first use (once per process).
void capture_log();
// Everything logged so far.
std::string logged_text();
// The file the log goes to (empty before capture_log), for a test that must read it without
// opening it again (out of descriptors, say).
std::string captured_log_path();
// How many times `part` occurs in `text` (a log's lines counted by their text).
std::size_t count_in(const std::string& text, const std::string& part);

}  // namespace velorn::test
