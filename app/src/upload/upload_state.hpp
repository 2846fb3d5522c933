#pragma once
// The managed state of uploads: the staged files by upload id, the running sends, the cancelled ids
// and the ids whose completion is under way. Each table has its own lock, held for one operation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/src/upload/upload_progress.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::upload {

// One staged upload: a staging file in the uploads folder being written, or the user's own file.
struct StagedUpload {
    std::filesystem::path path;
    int fd = -1;  // owned: written (staging file) or read (user's file)
    std::uint64_t size = 0;
    bool keep = false;  // the user's own file: never deleted

    StagedUpload() = default;
    StagedUpload(StagedUpload&& o) noexcept;
    StagedUpload& operator=(StagedUpload&& o) noexcept;
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;
    ~StagedUpload();
    // Flushes and closes the handle; the file's length, or `size` when it cannot be read.
    std::uint64_t finish();
};

class UploadState {
public:
    // staged
    void put_staged(const std::string& id, StagedUpload entry);  // replaces (closing) an earlier one
    std::optional<StagedUpload> take_staged(const std::string& id);
    // running
    void put_running(const std::string& id, core::net::CancelToken token);
    void remove_running(const std::string& id);
    void abort_running(const std::string& id);
    // Aborts every running send and closes every staged entry.
    void drop_all();
    // canceled_ids
    void mark_canceled(const std::string& id);
    void clear_canceled(const std::string& id);
    bool is_canceled(const std::string& id) const;
    // merging_ids
    MergingIds& merging() { return m_merging; }

private:
    std::mutex m_staged_mutex;
    std::map<std::string, StagedUpload> m_staged;
    std::mutex m_running_mutex;
    std::map<std::string, core::net::CancelToken> m_running;
    mutable std::mutex m_canceled_mutex;
    std::set<std::string> m_canceled;
    MergingIds m_merging;
};

}  // namespace velorn::app::upload
