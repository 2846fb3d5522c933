#include "core/src/fs/space_claim.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace velorn::core::fs {

namespace {

// The bytes still to come of the writes running now, by the file system they write to.
struct SpaceClaims {
    std::mutex mutex;
    std::map<std::uint64_t, std::pair<dev_t, std::uint64_t>> pending;  // claim -> (device, bytes)
    std::uint64_t next = 1;
};

SpaceClaims& space_claims() {
    static auto* claims = new SpaceClaims();  // process-wide, never freed
    return *claims;
}

}  // namespace

std::optional<SpaceClaim> SpaceClaim::take(const std::filesystem::path& folder, std::uint64_t bytes) {
    struct stat where {};
    struct statvfs st {};
    if (::stat(folder.c_str(), &where) != 0 || ::statvfs(folder.c_str(), &st) != 0) return SpaceClaim(0);
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    const std::uint64_t blocks = st.f_bavail;
    const bool unbounded = unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit;
    auto& claims = space_claims();
    std::lock_guard lock(claims.mutex);
    std::uint64_t claimed = 0;
    for (const auto& [id, c] : claims.pending)
        if (c.first == where.st_dev) claimed += c.second;
    if (!unbounded && (bytes > blocks * unit || claimed > blocks * unit - bytes)) return std::nullopt;
    const auto id = claims.next++;
    claims.pending[id] = {where.st_dev, bytes};
    return SpaceClaim(id);
}

SpaceClaim::SpaceClaim(SpaceClaim&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}

SpaceClaim::~SpaceClaim() {
    if (m_id == 0) return;
    std::lock_guard lock(space_claims().mutex);
    space_claims().pending.erase(m_id);
}

void SpaceClaim::written(std::uint64_t bytes) {
    if (m_id == 0) return;
    std::lock_guard lock(space_claims().mutex);
    if (auto it = space_claims().pending.find(m_id); it != space_claims().pending.end())
        it->second.second -= std::min(bytes, it->second.second);
}

}  // namespace velorn::core::fs
