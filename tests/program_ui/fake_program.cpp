#include "tests/program_ui/fake_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/appimage_build.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::test {

namespace fs = std::filesystem;

FakeProgram::FakeProgram(std::string id, Kind kind, Road road) : m_id(std::move(id)), m_folder(m_root / "apps" / m_id) {
    const char* old = std::getenv("XDG_DATA_HOME");
    m_old_data_home = old ? old : "";
    ::setenv("XDG_DATA_HOME", (m_root / "share").c_str(), 1);
    if (const char* e = std::getenv("APPIMAGE_EXTRACT_AND_RUN")) m_old_extract = e;
    if (road == Road::Extract) ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
    else ::unsetenv("APPIMAGE_EXTRACT_AND_RUN");
    // The extracted trees go below the fixture's folder: one a test killed the runtime of goes with it.
    fs::create_directories(m_root / "tmp");
    ::setenv("APPIMAGE_TEST_TMPDIR", (m_root / "tmp").c_str(), 1);
    fs::create_directories(m_folder);
    fs::create_directories(m_root / "share/applications");
    const auto app_dir = m_root / "AppDir";
    fs::create_directories(app_dir / "usr/bin");
    if (kind == Kind::Shell) {
        fs::copy_file("/bin/dash", app_dir / "usr/bin/fakeprog");
    } else {
        fs::copy_file(fs::canonical("/usr/bin/python3"), app_dir / "usr/bin/fakeprog");
        fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/program_ui/fake_ui.py", app_dir / "fake_ui.py");
    }
    fs::create_symlink("usr/bin/fakeprog", app_dir / "AppRun");
    appimage_build(app_dir, exe());
    ::mkfifo((m_folder / "hold").c_str(), 0600);
    std::ofstream(m_root / "share/applications" / (m_id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Tool\nExec=" << exe().string() << "\nPath=" << m_folder.string()
        << "\n";
}

FakeProgram::~FakeProgram() {
    if (m_old_data_home.empty()) ::unsetenv("XDG_DATA_HOME");
    else ::setenv("XDG_DATA_HOME", m_old_data_home.c_str(), 1);
    if (m_old_extract) ::setenv("APPIMAGE_EXTRACT_AND_RUN", m_old_extract->c_str(), 1);
    else ::unsetenv("APPIMAGE_EXTRACT_AND_RUN");
    ::unsetenv("APPIMAGE_TEST_TMPDIR");
}

std::vector<std::string> FakeProgram::ui_args(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", "import os,runpy;runpy.run_path(os.environ['APPDIR']+'/fake_ui.py',run_name='__main__')"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string FakeProgram::part_script() {
    return "read p c s pp g r < /proc/$$/stat; echo $$ ${VELORN_DEVICE_ID:--} ${VELORN_UI_TOKEN:--} $g >> report; "
           "exec 3<>hold; read x <&3; exit 3";
}

nlohmann::json FakeProgram::record(bool persist, const nlohmann::json& extra) const {
    nlohmann::json rec = {{"id", m_id},
                          {"version", "1.0"},
                          {"platform", "linux-appimage"},
                          {"installedAt", 1},
                          {"processName", "fakeprog"},
                          {"launch", {{"os", "linux"}, {"desktopId", m_id + ".desktop"}}},
                          {"background", {{"args", {"-c", part_script(), "fakeprog"}}, {"persist", persist}}}};
    rec.update(extra);
    return rec;
}

nlohmann::json FakeProgram::ui_record(const nlohmann::json& endpoint,
                                      const std::optional<std::vector<std::string>>& args) const {
    nlohmann::json ui = {{"endpoint", endpoint}};
    if (args) ui["args"] = ui_args(*args);
    auto rec = record();
    rec.erase("background");
    rec["ui"] = ui;
    return rec;
}

app::programs::installed::Installed FakeProgram::installed(bool persist) const {
    app::programs::installed::Installed r;
    r.id = m_id;
    r.version = "1.0";
    r.platform = "linux-appimage";
    r.processName = "fakeprog";
    r.launch = app::programs::installed::LinuxLaunch{m_id + ".desktop"};
    r.background = app::programs::installed::BgSpec{{"-c", part_script(), "fakeprog"}, persist};
    return r;
}

void FakeProgram::install_into(const fs::path& programs_dir, bool persist, const nlohmann::json& extra) const {
    write_installed(programs_dir, {{m_id, record(persist, extra)}});
}

void FakeProgram::write_installed(const fs::path& programs_dir, const nlohmann::json& programs) {
    fs::create_directories(programs_dir);
    std::ofstream(programs_dir / ".installed.json.tmp") << nlohmann::json({{"programs", programs}}).dump();
    fs::rename(programs_dir / ".installed.json.tmp", programs_dir / "installed.json");
}

std::vector<std::string> FakeProgram::reports() const {
    std::ifstream in(m_folder / "report");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

void FakeProgram::crash_one() const {
    // The process reports before it opens the FIFO: wait until a reader holds it.
    int fd = -1;
    core_task::eventually([&] {
        fd = ::open((m_folder / "hold").c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    });
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, "x\n", 2);
    ::close(fd);
}

bool process_alive(pid_t pid) {
    std::string stat;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // it ended while it was read (libstdc++ throws on ESRCH)
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace velorn::test
