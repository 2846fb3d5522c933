#pragma once
// The log of a test process, written to one file: tests look for the lines the code under test wrote.

#include <string>

namespace velorn::test {

// Starts logging to a private file on first use (once per process).
void capture_log();
// Everything logged so far.
std::string logged_text();

}  // namespace velorn::test
