#include "tests/support/temp_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace velorn::test {
namespace {

std::filesystem::path make_temp(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    return tmpl;
}

}  // namespace

TempDir::TempDir() : m_path(make_temp("velorn-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

TempHome::TempHome() : m_root(make_temp("velorn-home-")) {
    for (const auto& dir : {home(), data_home(), config_home(), cache_home(), state_home(), runtime_dir()})
        std::filesystem::create_directories(dir);
    ::chmod(runtime_dir().c_str(), 0700);
    set("HOME", home());
    set("XDG_DATA_HOME", data_home());
    set("XDG_CONFIG_HOME", config_home());
    set("XDG_CACHE_HOME", cache_home());
    set("XDG_STATE_HOME", state_home());
    set("XDG_RUNTIME_DIR", runtime_dir());
}

TempHome::~TempHome() {
    for (const auto& [name, value] : m_saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

void TempHome::set(const char* name, const std::string& value) {
    if (!m_saved.contains(name)) {
        const char* old = std::getenv(name);
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
}

}  // namespace velorn::test
