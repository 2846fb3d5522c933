#include "tests/support/log_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/src/base/log.hpp"

namespace velorn::test {
namespace {

std::string& log_path() {
    static std::string path;
    return path;
}

pid_t& log_owner() {
    static pid_t pid = 0;
    return pid;
}

// The log's folder goes with the process that made it (a child forked from it and ending through
// exit() runs the same handlers, and must leave it to its parent). Lines written after this, by
// threads still running, go to the unlinked file.
void remove_log_folder() {
    if (log_owner() != ::getpid() || log_path().empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(log_path()).parent_path(), ec);
}

}  // namespace

void capture_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velorn-log-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        log_path() = tmpl + "/test.log";
        log_owner() = ::getpid();
        std::atexit(remove_log_folder);
        log::init({.file = log_path(), .to_stdout = false});
    });
}

std::string logged_text() {
    capture_log();
    log::flush();
    std::ifstream in(log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string captured_log_path() { return log_path(); }

std::size_t count_in(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace velorn::test
