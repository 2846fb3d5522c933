#pragma once
// A running write's share of its file system's free space: a write of known size that cannot fit
// beside what the writes running meanwhile are still to put there is refused before its first byte,
// instead of filling the disk until a write fails. Claims are process-wide, by file system.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velorn::core::fs {

class SpaceClaim {
public:
    // A claim on `bytes` of the free space of the file system `folder` is on; none when they do not
    // fit beside the other claims there. A file system that does not say is taken to have room.
    static std::optional<SpaceClaim> take(const std::filesystem::path& folder, std::uint64_t bytes);

    SpaceClaim(SpaceClaim&& other) noexcept;
    SpaceClaim& operator=(SpaceClaim&&) = delete;
    ~SpaceClaim();

    // Bytes written: the free space shows them now.
    void written(std::uint64_t bytes);

private:
    explicit SpaceClaim(std::uint64_t id) : m_id(id) {}
    std::uint64_t m_id;
};

}  // namespace velorn::core::fs
