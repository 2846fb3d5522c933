#pragma once
// The growth of the process's resident memory at its peak since the tracker was made, for tests that
// show a reader keeps far less than a server sends. The kernel resets the peak on request
// (/proc/self/clear_refs); where it refuses, `usable()` is false and the figure means nothing.

#include <cstdint>
#include <fstream>
#include <string>

namespace velorn::test {

class PeakMemory {
  public:
    PeakMemory() {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        m_usable = reset.good();
        m_base = kilobytes("VmRSS:");
    }
    bool usable() const { return m_usable; }
    // Bytes the peak rose above the resident memory at the start.
    std::uint64_t growth() const {
        const std::uint64_t peak = kilobytes("VmHWM:");
        return peak > m_base ? (peak - m_base) * 1024 : 0;
    }

  private:
    static std::uint64_t kilobytes(const std::string& field) {
        std::ifstream status("/proc/self/status");
        std::string name;
        std::uint64_t value = 0;
        while (status >> name) {
            if (name == field && status >> value) return value;
            status.ignore(4096, '\n');
        }
        return 0;
    }

    bool m_usable = false;
    std::uint64_t m_base = 0;
};

}  // namespace velorn::test
