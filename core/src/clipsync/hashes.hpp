#pragma once
// Echo suppression: the fingerprints of what the watcher met last and of what this application put on
// the clipboard for another device. One lock guards both.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::clipsync {

// The lowercase hex SHA-256 of a text's UTF-8 bytes.
std::string text_fingerprint(std::string_view text);
// Of a file list: "path|size|mtime;" per path in order; an unreadable file counts size 0, no time.
std::string file_list_fingerprint(const std::vector<std::filesystem::path>& paths);

class ClipHashes {
public:
    struct Pair {
        std::string last_hash;
        std::string last_remote_hash;
        bool operator==(const Pair&) const = default;
    };

    // The watcher met content with `fingerprint`: true when it is new and was not put there by this
    // application. `last_hash` takes the fingerprint either way.
    bool consider(const std::string& fingerprint);

    // Content with `fingerprint` is about to be put on the clipboard: both hashes take it. Returns the
    // pair as it was, for `restore` when the write fails.
    Pair note_written(const std::string& fingerprint);
    // Puts back what `note_written` returned, unless another writer changed the pair meanwhile.
    void restore(const Pair& before, const std::string& noted);
    // Only `last_hash` (a clip sent on request).
    void note_sent(const std::string& fingerprint);

    Pair snapshot() const;
    // Both hashes emptied: at a sign-out or a change of user, nothing is held back from the next one.
    void clear();

private:
    mutable std::mutex m_mutex;
    Pair m_pair;
};

// The ids of the last 64 items let through, oldest first; never stored.
class SeenIds {
public:
    static constexpr std::size_t k_capacity = 64;
    // False and no change when `id` is already in the ring; else drops the oldest when full, appends.
    bool insert(std::int64_t id);
    // Lets `id` through again: an item taken in but not applied.
    void erase(std::int64_t id);

private:
    std::mutex m_mutex;
    std::deque<std::int64_t> m_ids;
};

}  // namespace velorn::core::clipsync
