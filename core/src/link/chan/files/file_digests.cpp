#include "core/src/link/chan/files/file_digests.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::link::chan::files {
namespace {

constexpr auto k_digest_settled = std::chrono::seconds(2);

struct OfferedIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const OfferedIdentity&) const = default;
};

std::int64_t offered_ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

OfferedIdentity offered_identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, offered_ns_of(st.st_mtim), offered_ns_of(st.st_ctim)};
}

struct OfferedDigest {
    OfferedIdentity identity;
    Digest digest{};
    std::uint64_t used = 0;
};

using OfferedFileKey = std::pair<dev_t, ino_t>;

struct OfferedDigests {
    std::mutex mutex;
    std::map<OfferedFileKey, OfferedDigest> by_file;
    std::map<std::uint64_t, OfferedFileKey> by_use;  // oldest use first
    std::uint64_t next_use = 0;
    std::atomic<std::uint64_t> reads{0};

    // Under the lock.
    void touch(const OfferedFileKey& key, OfferedDigest& r) {
        by_use.erase(r.used);
        r.used = ++next_use;
        by_use.emplace(r.used, key);
    }
};

OfferedDigests& offered_digests() {
    static OfferedDigests d;
    return d;
}

}  // namespace

std::optional<Digest> offered_file_digest(const std::filesystem::path& path, const struct stat& st,
                                          std::chrono::system_clock::time_point now) {
    const auto identity = offered_identity_of(st);
    const OfferedFileKey key{identity.dev, identity.ino};
    auto& d = offered_digests();
    {
        std::lock_guard lock(d.mutex);
        if (auto it = d.by_file.find(key); it != d.by_file.end() && it->second.identity == identity) {
            d.touch(key, it->second);
            return it->second.digest;
        }
    }
    // Regular files only: a pipe's open would wait for a writer.
    const auto fd = core::fs::open_regular(path);
    if (!fd) return std::nullopt;
    struct stat before {};
    if (::fstat(fd->get(), &before) != 0) return std::nullopt;
    d.reads.fetch_add(1);
    auto digest = blake3_fd(fd->get());
    if (!digest) return std::nullopt;
    struct stat after {};
    const auto newest = std::max(offered_ns_of(st.st_mtim), offered_ns_of(st.st_ctim));
    const auto settled_before =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - k_digest_settled).time_since_epoch()).count();
    // Kept only for the file `st` describes, unchanged while it was read, with times old enough.
    if (::fstat(fd->get(), &after) == 0 && offered_identity_of(before) == identity && offered_identity_of(after) == identity &&
        newest <= settled_before) {
        std::lock_guard lock(d.mutex);
        auto& r = d.by_file[key];
        r.identity = identity;
        r.digest = *digest;
        d.touch(key, r);
        while (d.by_file.size() > k_digests_kept) {
            auto oldest = d.by_use.begin();
            d.by_file.erase(oldest->second);
            d.by_use.erase(oldest);
        }
    }
    return digest;
}

std::uint64_t offered_digests_read() { return offered_digests().reads.load(); }

}  // namespace velorn::core::link::chan::files
