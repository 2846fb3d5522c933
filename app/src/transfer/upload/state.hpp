#pragma once
// The managed state of uploads: the staged files by upload id, the running sends, the cancelled ids
// and the ids whose completion is under way. Each table has its own lock, held for one operation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/src/transfer/upload/progress.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::transfer::upload {

// One staged upload: a staging file in the uploads folder being written, or the user's own file.
struct StagedUpload {
    std::filesystem::path path;
    int fd = -1;  // owned: written (staging file) or read (user's file)
    std::uint64_t size = 0;
    bool keep = false;  // the user's own file: never deleted
    std::uint64_t generation = 0;  // the state's generation when it was made or taken
    // The file's device and inode, read by finish() or flush() from the handle.
    std::optional<std::uint64_t> dev;
    std::optional<std::uint64_t> ino;

    StagedUpload() = default;
    StagedUpload(StagedUpload&& o) noexcept;
    StagedUpload& operator=(StagedUpload&& o) noexcept;
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;
    ~StagedUpload();
    // Flushes and closes the handle; the file's length, or `size` when it cannot be read.
    std::uint64_t finish();
    // Flushes the handle, which stays open; the length of the file it holds, or `size`.
    std::uint64_t flush();
};

class UploadState {
public:
    // Changes with every `drop_all`; what was taken or begun before it may not come back.
    std::uint64_t generation() const;
    // staged
    // Replaces (closing) an earlier one; false (the entry closed, its file left to the caller) when
    // `entry.generation` is no longer current.
    bool put_staged(const std::string& id, StagedUpload entry);
    // The entry carries the generation it was taken in.
    std::optional<StagedUpload> take_staged(const std::string& id);
    // running
    // Nothing is registered when `generation` is no longer current (SignedOut), or while another send
    // of `id` runs (Busy): that one stays the send a cancel or a sign-out ends.
    enum class RunningSlot { Taken, SignedOut, Busy };
    RunningSlot put_running(const std::string& id, core::net::CancelToken token, std::uint64_t generation);
    // A send's start in one step under the tables' locks, so that no upload_open of the id comes
    // between: takes the staged entry of `id` (carrying the current generation) and registers `token`
    // as its running send. None when nothing is staged under `id` (`busy` false), or while another send
    // of `id` runs (`busy` true; the entry is closed and dropped, its file left to that send).
    std::optional<StagedUpload> take_staged_for_send(const std::string& id, core::net::CancelToken token, bool& busy);
    // Only the registration `token` made: a newer send of `id` (after a sign-out) keeps its own.
    void remove_running(const std::string& id, const core::net::CancelToken& token);
    bool is_running(const std::string& id);
    void abort_running(const std::string& id);
    // Runs `fn` only while `generation` is current; a `drop_all` waits for it to end.
    bool while_current(std::uint64_t generation, const std::function<void()>& fn);
    // Aborts every running send, closes every staged entry and refuses what began before.
    void drop_all();
    // canceled_ids
    void mark_canceled(const std::string& id);
    void clear_canceled(const std::string& id);
    bool is_canceled(const std::string& id) const;
    // merging_ids
    MergingIds& merging() { return m_merging; }

private:
    // With m_generation_mutex and m_staged_mutex held.
    std::optional<StagedUpload> take_staged_locked(const std::string& id);
    mutable std::mutex m_generation_mutex;  // taken before the table locks
    std::uint64_t m_generation = 0;
    std::mutex m_staged_mutex;
    std::map<std::string, StagedUpload> m_staged;
    std::mutex m_running_mutex;
    std::map<std::string, core::net::CancelToken> m_running;
    mutable std::mutex m_canceled_mutex;
    std::set<std::string> m_canceled;
    MergingIds m_merging;
};

}  // namespace velorn::app::transfer::upload
