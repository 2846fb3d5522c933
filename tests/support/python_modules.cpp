#include "tests/support/python_modules.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace velorn::test {

bool python_has(std::initializer_list<const char*> modules) {
    static constexpr const char* k_python = "/usr/bin/python3";
    static constexpr const char* k_find =
        "import importlib.util, sys\n"
        "sys.exit(0 if all(importlib.util.find_spec(m) is not None for m in sys.argv[1:]) else 1)\n";
    std::vector<char*> argv = {const_cast<char*>(k_python), const_cast<char*>("-I"), const_cast<char*>("-c"),
                               const_cast<char*>(k_find)};
    for (const char* m : modules) argv.push_back(const_cast<char*>(m));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, k_python, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velorn::test
