#include "tests/support/appimage_build.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velorn::test {

namespace fs = std::filesystem;

namespace {

int run_mksquashfs(const fs::path& from, const fs::path& to) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Uncompressed: the images are small and made for every case.
        ::execlp("mksquashfs", "mksquashfs", from.c_str(), to.c_str(), "-quiet", "-no-progress", "-noappend",
                 "-all-root", "-noI", "-noD", "-noF", "-noX", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void appimage_build(const fs::path& app_dir, const fs::path& image) {
    const auto tree = image.parent_path() / (image.filename().string() + ".squashfs");
    ASSERT_EQ(run_mksquashfs(app_dir, tree), 0) << "mksquashfs " << app_dir;
    std::ifstream runtime(VELORN_APPIMAGE_RUNTIME, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(runtime)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 16u) << VELORN_APPIMAGE_RUNTIME;
    // The type 2 magic, in the ELF header's padding: "AI" and 2.
    bytes[8] = 'A';
    bytes[9] = 'I';
    bytes[10] = 2;
    std::ifstream fs_in(tree, std::ios::binary);
    bytes.append((std::istreambuf_iterator<char>(fs_in)), std::istreambuf_iterator<char>());
    fs::remove(tree);
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << image;
    }
    fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

bool appimage_fuse_usable() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access("/usr/bin/squashfuse", X_OK) == 0 &&
           ::access("/usr/bin/fusermount3", X_OK) == 0;
}

}  // namespace velorn::test
