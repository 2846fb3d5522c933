#pragma once
// Files hashed one after the other on a thread of their own, each block's name given out as soon as it
// is known: the upload of a file's first blocks starts while the rest of it is still being read. It may
// also keep the bytes each name was taken from, a bounded number of blocks at a time, so the upload
// sends exactly what was hashed without reading and hashing it again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/file_io.hpp"

namespace velorn::core::sync {

class HashAhead {
public:
    // Starts hashing `files` in order (without a thread of its own, each is hashed when first asked for).
    // With `held_blocks` above zero and a thread, the bytes of up to that many named blocks are kept
    // until taken; the hashing waits while that many are kept, so every named block must be taken.
    // `listed[i]`, when there, is the file `files[i]` named when it was listed: another one at the name
    // by then is not read (its hashing fails "changed").
    explicit HashAhead(std::vector<std::filesystem::path> files, std::size_t held_blocks = 0,
                       std::vector<std::optional<FileId>> listed = {});
    // Stops the hashing (the file being read ends at its next block) and joins the thread.
    ~HashAhead();
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // The name of block `block` of file `file`, once hashed; none when the file ended before it or
    // could not be read.
    std::optional<std::string> wait_name(std::size_t file, std::size_t block);
    // The name of that block when it is already known.
    std::optional<std::string> known_name(std::size_t file, std::size_t block);
    // The names of file `file` known so far.
    std::vector<std::string> known_names(std::size_t file);
    // The bytes block `block` of file `file` was named from, once (later calls and blocks whose bytes
    // were not kept give none), in the buffer they were read into; call after its name is known. May
    // wait for the hashing to be done with them.
    std::optional<std::string> take_bytes(std::size_t file, std::size_t block);
    // Whether file `file` looks as it did when its hashing started (same file, size and change times);
    // false when it cannot be looked at. Kept bytes go out only while this holds.
    bool unchanged(std::size_t file);
    // Whether the file was last written long enough before its hashing started that a write since
    // shows in its modification time even where the clock stamping it is coarse.
    bool settled(std::size_t file);
    // Whether named blocks' bytes are kept to be taken.
    bool holds_bytes() const { return m_held_max > 0; }
    // The file's whole hashing, once it ended.
    Result<FileHashes> wait_result(std::size_t file);

private:
    struct Stamped {
        FileState state;
        bool settled = false;
    };

    struct Entry {
        std::filesystem::path path;
        std::optional<FileId> listed;
        std::vector<std::string> names;
        std::optional<Result<FileHashes>> result;
        std::map<std::size_t, std::string> held;  // bytes of named blocks not yet taken
        std::set<std::size_t> owed;                // named blocks whose bytes are kept (or to come), not yet taken
        std::optional<Stamped> stamp;              // as the hashing started
    };

    void hash(std::size_t file);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    bool m_stop = false;
    std::size_t m_held_max = 0;  // 0: no bytes kept
    std::size_t m_held = 0;      // blocks kept over all files
    NamedThread m_thread;  // last: stopped and joined before the entries go
};

}  // namespace velorn::core::sync
