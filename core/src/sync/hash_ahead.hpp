#pragma once
// Files hashed one after the other on a thread of their own, each block's name given out as soon as it
// is known: the upload of a file's first blocks starts while the rest of it is still being read.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::sync {

class HashAhead {
public:
    // Starts hashing `files` in order (without a thread of its own, each is hashed when first asked for).
    explicit HashAhead(std::vector<std::filesystem::path> files);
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
    // The file's whole hashing, once it ended.
    Result<FileHashes> wait_result(std::size_t file);

private:
    struct Entry {
        std::filesystem::path path;
        std::vector<std::string> names;
        std::optional<Result<FileHashes>> result;
    };

    void hash(std::size_t file);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    bool m_stop = false;
    NamedThread m_thread;  // last: stopped and joined before the entries go
};

}  // namespace velorn::core::sync
