#pragma once
// A small tmpfs mounted at a folder, for tests of a nearly full disk; unmounted when it goes. Needs the
// right to mount (root): `made()` says whether it is there.

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace velorn::test {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path at, const std::string& size) : m_at(std::move(at)) {
        std::filesystem::create_directories(m_at);
        m_made = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_made) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool made() const { return m_made; }

    // Takes `mib` MiB of the disk with one file.
    void fill(int mib) const {
        std::ofstream filler(m_at / "filler", std::ios::binary);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < mib; ++i) filler << block;
    }

private:
    std::filesystem::path m_at;
    bool m_made = false;
};

}  // namespace velorn::test
