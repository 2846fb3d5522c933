#include "core/src/sync/block_hash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/src/base/random_id.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::core::sync {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A file of the folder, for reading, only while it is a regular one: a pipe put in its place would
// hold the hashing thread until something writes to it.
Result<fs::UniqueFd> open_for_reading(const std::filesystem::path& path) {
    auto opened = fs::open_regular(path);
    if (!opened) return fail(Error::from_errno(opened.error().not_regular() ? EINVAL : opened.error().os_errno));
    return std::move(*opened);
}

// Fills `buf` until it is full or the file ends; the number of bytes read.
Result<std::size_t> read_full(int fd, char* buf, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 fetched once, instead of looked up by every digest.
const EVP_MD* sha256_md() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

// A buffer grown to `size` without writing it first: a read fills it next.
void size_for_read(std::string& buf, std::size_t size) {
    buf.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

std::span<const std::uint8_t> bytes_of(const std::string& buf, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(buf.data()), n};
}

// The blocks of one file read into a ring of buffers and taken, each in order, by two consumers (the
// whole-file digest and the block digests); a buffer is read again once both are done with it, or,
// when its bytes are handed on, a new one takes its place.
class BlockRing {
public:
    static constexpr std::size_t k_whole_digest = 0;
    static constexpr std::size_t k_block_digests = 1;

    // `first` holds the file's first block, already read in full. With `on_bytes`, each block's buffer
    // goes there once both consumers are done with it.
    BlockRing(int fd, std::string first, std::size_t first_length, const BlockBytes* on_bytes)
        : m_fd(fd), m_on_bytes(on_bytes) {
        m_slots[0] = std::move(first);
        m_lengths[0] = first_length;
        m_read = 1;
    }

    // Reads blocks until the file ends or a read fails.
    void read_all() {
        while (read_next()) {
        }
    }

    // Reads the next block once a buffer is free; false when there is nothing more to read.
    bool read_next() {
        std::size_t index = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_end || m_read - oldest_done() < k_slots; });
            if (m_end) return false;
            index = m_read;
        }
        std::string& buf = m_slots[index % k_slots];
        if (buf.size() != k_block_size) size_for_read(buf, k_block_size);
        Result<std::size_t> got = read_full(m_fd, buf.data(), buf.size());
        bool more = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_error) {
                // stopped while this block was read
            } else if (!got) {
                m_error = got.error();
                m_end = true;
            } else {
                m_lengths[index % k_slots] = *got;
                if (*got > 0) ++m_read;
                if (*got < k_block_size) m_end = true;
            }
            more = !m_end;
        }
        m_changed.notify_all();
        return more;
    }

    // Block `index` once it is read; none past the end or after a failure.
    std::optional<std::span<const std::uint8_t>> wait_block(std::size_t index) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return index < m_read || m_end; });
        if (index >= m_read || m_error) return std::nullopt;
        return bytes_of(m_slots[index % k_slots], m_lengths[index % k_slots]);
    }

    // `consumer` is done with its current block.
    void done_block(std::size_t consumer) {
        std::optional<std::pair<std::size_t, std::string>> given;
        {
            std::lock_guard lock(m_mutex);
            const std::size_t before = oldest_done();
            ++m_done[consumer];
            if (m_on_bytes && oldest_done() > before) {
                // Both are done with block `before`: its buffer goes on; the slot gets a new one.
                std::string& buf = m_slots[before % k_slots];
                buf.resize(m_lengths[before % k_slots]);
                given.emplace(before, std::move(buf));
                buf = std::string();
            }
        }
        m_changed.notify_all();
        if (given) (*m_on_bytes)(given->first, std::move(given->second));
    }

    std::optional<Error> error() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    // Ends the reading and the consumers' waits, with `why` as the outcome.
    void stop(Error why) {
        {
            std::lock_guard lock(m_mutex);
            m_error = std::move(why);
            m_end = true;
        }
        m_changed.notify_all();
    }

private:
    static constexpr std::size_t k_slots = 3;

    std::size_t oldest_done() const { return std::min(m_done[0], m_done[1]); }

    int m_fd;
    const BlockBytes* m_on_bytes;  // none: buffers are kept and read again
    std::array<std::string, k_slots> m_slots;
    std::array<std::size_t, k_slots> m_lengths{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_read = 0;               // blocks read
    std::array<std::size_t, 2> m_done{};  // blocks each consumer is done with
    bool m_end = false;                   // nothing more will be read
    std::optional<Error> m_error;
};

// Whether the open file still has the size and times `then` gave it: a write while it was read (in
// place, appended, cut short) moves them, and what was read may then hold part of each content.
bool unchanged_since(int fd, const struct stat& then) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
    return out;
}

std::string digest_from_service(std::string text) {
    const bool hex = std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; });
    if (!hex) return text;
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256_digest(bytes)); }

Result<FileHashes> hash_file_blocks(const std::filesystem::path& path, const BlockNamed& on_block,
                                    const BlockBytes& on_bytes, std::optional<FileId> listed) {
    auto opened = open_for_reading(path);
    if (!opened) return fail(opened.error());
    const Fd f{opened->release()};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(Error::from_errno(errno));
    if (listed && *listed != FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) {
        return fail("changed", "another file at its name");
    }
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A small file gets a buffer of its own size (one byte more, to see that it ends there) instead of
    // a whole block; one that grew since the stat goes on in a full block.
    const auto known = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    std::string current;
    size_for_read(current, static_cast<std::size_t>(std::min<std::uint64_t>(k_block_size, known + 1)));
    FileHashes out;
    std::size_t n = VL_TRY(read_full(f.fd, current.data(), current.size()));
    if (n == current.size() && n < k_block_size) {
        size_for_read(current, k_block_size);
        n += VL_TRY(read_full(f.fd, current.data() + n, current.size() - n));
    }
    if (n == 0) {
        if (!unchanged_since(f.fd, st)) return fail("changed", "written while it was read");
        out.hash = std::string(k_empty_sha256);
        return out;
    }
    if (n < k_block_size) {
        // One block: the file's digest is the block's.
        if (!unchanged_since(f.fd, st)) return fail("changed", "written while it was read");
        out.hash = sha256_hex(bytes_of(current, n));
        out.blocks.push_back(out.hash);
        out.size = n;
        if (on_block && !on_block(0, out.hash, bytes_of(current, n))) return fail("cancelled");
        if (on_bytes) {
            current.resize(n);
            on_bytes(0, std::move(current));
        }
        return out;
    }

    // Several blocks: a helper reads ahead into a ring of buffers, another digests each block, and this
    // thread feeds the whole-file digest, so a block costs one digest's time, not a read and two digests.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> whole(EVP_MD_CTX_new());
    if (!whole || EVP_DigestInit_ex(whole.get(), sha256_md(), nullptr) != 1) return fail("crypto", "sha256");
    BlockRing ring(f.fd, std::move(current), n, on_bytes ? &on_bytes : nullptr);
    std::vector<std::array<std::uint8_t, 32>> digests;
    // One block's digest, told to `on_block`; false when that stopped the hashing.
    auto digest_block = [&](std::span<const std::uint8_t> bytes) {
        digests.push_back(sha256_digest(bytes));
        if (on_block && !on_block(digests.size() - 1, to_hex(digests.back()), bytes)) {
            ring.stop(Error{"cancelled", {}, {}, 0});
            return false;
        }
        ring.done_block(BlockRing::k_block_digests);
        return true;
    };
    auto hash_blocks = [&] {
        for (std::size_t i = 0;; ++i) {
            const auto bytes = ring.wait_block(i);
            if (!bytes || !digest_block(*bytes)) break;
        }
    };
    // Without a helper this thread does its part in turn.
    NamedThread reader;
    NamedThread hasher;
    if (auto t = NamedThread::spawn("velorn-sync-read", [&] { ring.read_all(); })) reader = std::move(*t);
    if (auto t = NamedThread::spawn("velorn-sync-hash", hash_blocks)) hasher = std::move(*t);
    for (std::size_t i = 0;; ++i) {
        if (!reader.joinable()) ring.read_next();
        const auto bytes = ring.wait_block(i);
        if (!bytes) break;
        EVP_DigestUpdate(whole.get(), bytes->data(), bytes->size());
        if (!hasher.joinable() && !digest_block(*bytes)) break;
        ring.done_block(BlockRing::k_whole_digest);
        out.size += bytes->size();
    }
    if (reader.joinable()) reader.join();
    if (hasher.joinable()) hasher.join();
    if (auto failed = ring.error()) return fail(std::move(*failed));
    // The digests are of the bytes read; they name the file only when no write came meanwhile.
    if (!unchanged_since(f.fd, st)) return fail("changed", "written while it was read");
    for (const auto& d : digests) out.blocks.push_back(to_hex(d));
    if (out.blocks.size() == 1) {
        out.hash = out.blocks.front();
        return out;
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(whole.get(), digest.data(), &len);
    out.hash = to_hex(digest);
    return out;
}

namespace {

// Reads block `index` into a buffer of the block's length (as the file's size says; fewer bytes when it
// shrank since, at most a block).
template <class Buffer>
Result<Buffer> read_block_as(const std::filesystem::path& path, std::uint64_t index) {
    auto opened = open_for_reading(path);
    if (!opened) return fail(opened.error());
    const Fd f{opened->release()};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(Error::from_errno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    const std::uint64_t offset = index * k_block_size;
    Buffer buf;
    if (offset >= size) return buf;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k_block_size, size - offset));
    if constexpr (std::is_same_v<Buffer, std::string>)
        size_for_read(buf, length);  // the read writes it
    else
        buf.resize(length);
    if (::lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::from_errno(errno));
    const std::size_t n = VL_TRY(read_full(f.fd, reinterpret_cast<char*>(buf.data()), buf.size()));
    buf.resize(n);
    return buf;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file_block(const std::filesystem::path& path, std::uint64_t index) {
    return read_block_as<std::vector<std::uint8_t>>(path, index);
}

Result<std::string> read_file_block_bytes(const std::filesystem::path& path, std::uint64_t index) {
    return read_block_as<std::string>(path, index);
}

std::size_t count_known_blocks(const std::vector<std::string>& list, const std::set<std::string>& known) {
    std::size_t n = 0;
    for (const auto& h : list) n += known.contains(h) ? 1 : 0;
    return n;
}

std::optional<std::string> join_blocks(const std::vector<std::string>& blocks) {
    if (blocks.empty()) return std::nullopt;
    std::string out;
    for (const auto& b : blocks) {
        if (!out.empty()) out += ',';
        out += b;
    }
    return out;
}

std::vector<std::string> split_blocks(std::string_view joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = joined.find(',', start);
        out.emplace_back(joined.substr(start, comma == std::string_view::npos ? joined.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::int64_t file_mtime_ms(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return mtime_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::int64_t settled_mtime_ms(std::int64_t mtime_ms, std::int64_t ctime_ms, std::int64_t hashed_at_ms) {
    const std::int64_t changed_ms = mtime_ms > hashed_at_ms ? ctime_ms : mtime_ms;
    return hashed_at_ms - changed_ms >= 1000 ? mtime_ms : k_unsettled_mtime;
}

namespace {
std::atomic<bool> g_hash_clock_hooked{false};
std::mutex g_hash_clock_mutex;
std::function<std::int64_t()> g_hash_clock;
}  // namespace

void set_hash_clock_test_hook(std::function<std::int64_t()> clock) {
    std::lock_guard lock(g_hash_clock_mutex);
    g_hash_clock = std::move(clock);
    g_hash_clock_hooked.store(static_cast<bool>(g_hash_clock));
}

std::int64_t hash_clock_ms() {
    if (g_hash_clock_hooked.load()) {
        std::lock_guard lock(g_hash_clock_mutex);
        if (g_hash_clock) return g_hash_clock();
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return mtime_ms_from(now.tv_sec, now.tv_nsec);
}

std::int64_t settled_file_mtime_ms(const std::filesystem::path& path) {
    const std::int64_t now = hash_clock_ms();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return k_unsettled_mtime;
    return settled_mtime_ms(mtime_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                            mtime_ms_from(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), now);
}

std::int64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::int64_t ms = seconds * 1000 + nanoseconds / 1'000'000;
    return ms > 0 ? ms : 0;
}

std::string utc_text_from_seconds(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds > 0 ? seconds : 0);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string file_mtime_utc_text(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return utc_text_from_seconds(0);
    return utc_text_from_seconds(static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

}  // namespace velorn::core::sync
