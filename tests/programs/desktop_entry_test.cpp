// The desktop entry of an installed image, as launchers that keep to the desktop-entry format read it:
// GLib loads it and starts the image from it, whatever the image's path holds; our own reader finds
// the image in it and in entries earlier versions wrote.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/src/programs/installed/appimage_install.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace desktop_entry_test {

namespace fs = std::filesystem;
using namespace app::programs::installed;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The image: a script that writes how it was started (its path and folder) where it is told.
const std::string k_image = "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$PWD\" > \"$VELORN_ENTRY_OUT\"\n";

std::optional<std::string> key_string(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (!value) {
        ADD_FAILURE() << key << ": " << (error ? error->message : "missing");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(value);
    g_free(value);
    return out;
}

void record_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

InstallDirs dirs_of(const std::string& desktop_id) {
    Installed record;
    record.id = "dev.tool";
    record.launch = LinuxLaunch{desktop_id};
    return program_install_dirs(record);
}

TEST(DesktopEntry, GLibStartsTheImageFromTheWrittenEntry) {
    TempHome home;
    TempDir scratch;
    const auto programs_dir = scratch.path() / "Data $HOME `id` \\n \"q\" 'a' ş";
    const std::string names[] = {
        "My Tool.AppImage",
        "a\"b`c$HOME$(id).AppImage",
        "50% %f %%u %.AppImage",
        "back\\slash\\\\n\\s.AppImage",
        "Çizim aracı ş.AppImage",
        "tab\tline\nbreak\r;|&<>*?#~.AppImage",
    };
    const auto package = scratch.path() / "package";
    std::ofstream(package, std::ios::binary) << k_image;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        PackageRecord record;
        record.kind = "program";
        record.id = "dev.tool";
        record.version = "1.0";
        record.platform = "linux-appimage";
        record.fileName = name;
        record.sha256 = core::transfer::sha256_hex(k_image);
        record.size = k_image.size();
        record.raw = {{"name", " Tool \\ 5% \"x\""}};
        auto installed = program_install_run(programs_dir, record, package, {});
        ASSERT_TRUE(installed) << installed.error().text();
        ASSERT_TRUE(installed->installed);
        const auto image = installed->installed->image;
        const auto entry = home.data_home() / "applications" / installed->installed->desktopId;

        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error))
            << (error ? error->message : "");
        EXPECT_EQ(key_string(file, "Name"), " Tool \\ 5% \"x\"");
        EXPECT_EQ(key_string(file, "Path"), image.parent_path().string());
        // Exec's program: the shell's quoting undone, then the field codes, where `%%` is a `%`.
        const auto exec = key_string(file, "Exec");
        g_key_file_free(file);
        ASSERT_TRUE(exec);
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec->c_str(), nullptr, &argv, &error)) << (error ? error->message : "");
        std::string program;
        bool lone_percent = false;
        const std::string_view word = argv[0];
        for (std::size_t i = 0; i < word.size(); ++i) {
            program += word[i];
            if (word[i] != '%') continue;
            if (i + 1 < word.size() && word[i + 1] == '%') ++i;
            else lone_percent = true;
        }
        const bool one_word = argv[1] == nullptr;
        g_strfreev(argv);
        EXPECT_TRUE(one_word) << *exec;
        EXPECT_FALSE(lone_percent) << *exec;
        EXPECT_EQ(program, image.string());
        // Our own reader agrees.
        const auto found = dirs_of(installed->installed->desktopId);
        EXPECT_EQ(found.binaries, std::vector<fs::path>{fs::canonical(image)}) << slurp(entry);
        EXPECT_EQ(found.locations, std::vector<fs::path>{fs::canonical(image.parent_path())}) << slurp(entry);
        // GLib's loader looks for the program before the field codes are expanded: it takes no entry
        // whose program has a `%`, though it starts one as written.
        if (name.find('%') != std::string::npos) continue;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << slurp(entry);
        const auto out = scratch.path() / "started";
        fs::remove(out);
        GAppLaunchContext* context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, "VELORN_ENTRY_OUT", out.c_str());
        GPid pid = 0;
        const bool launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, record_pid, &pid, &error);
        g_object_unref(context);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << slurp(entry);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(slurp(out), image.string() + "\n" + image.parent_path().string() + "\n") << slurp(entry);
    }
}

// Entries written before the format's escapes were kept to: a backslash before `"`, backquote, `$`
// and `\` inside the quotes, `%` as it is, Path as it is.
TEST(DesktopEntry, EntriesOfEarlierVersionsStillRead) {
    TempHome home;
    TempDir scratch;
    const auto folder = scratch.path() / "old apps";
    fs::create_directories(folder);
    const auto apps = home.data_home() / "applications";
    fs::create_directories(apps);
    struct Case {
        std::string file, exec;
    };
    const Case cases[] = {
        {"plain.AppImage", "\"%D/plain.AppImage\""},
        {"My Tool.AppImage", "\"%D/My Tool.AppImage\""},
        {"a\"b`c$d.AppImage", "\"%D/a\\\"b\\`c\\$d.AppImage\""},
        {"back\\slash.AppImage", "\"%D/back\\\\slash.AppImage\""},
        {"50% %f.AppImage", "\"%D/50% %f.AppImage\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto image = folder / c.file;
        std::ofstream(image) << k_image;
        std::string exec = c.exec;
        exec.replace(exec.find("%D"), 2, folder.string());
        std::ofstream(apps / "velorn-dev.tool.desktop")
            << "[Desktop Entry]\nType=Application\nName=Tool\nExec=" << exec << "\nPath=" << folder.string()
            << "\nTerminal=false\nX-Velorn-Program=dev.tool\n";
        const auto found = dirs_of("velorn-dev.tool.desktop");
        EXPECT_EQ(found.binaries, std::vector<fs::path>{fs::canonical(image)}) << exec;
        EXPECT_EQ(found.locations, std::vector<fs::path>{fs::canonical(folder)});
    }
}

}  // namespace desktop_entry_test
}  // namespace velorn::test
