#include "app/src/transfer/upload/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace velorn::app::transfer::upload {

StagedUpload::StagedUpload(StagedUpload&& o) noexcept
    : path(std::move(o.path)),
      fd(std::exchange(o.fd, -1)),
      size(o.size),
      keep(o.keep),
      generation(o.generation),
      dev(o.dev),
      ino(o.ino) {}

StagedUpload& StagedUpload::operator=(StagedUpload&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        path = std::move(o.path);
        fd = std::exchange(o.fd, -1);
        size = o.size;
        keep = o.keep;
        generation = o.generation;
        dev = o.dev;
        ino = o.ino;
    }
    return *this;
}

StagedUpload::~StagedUpload() {
    if (fd >= 0) ::close(fd);
}

std::uint64_t StagedUpload::finish() {
    if (fd >= 0) {
        ::fsync(fd);
        if (struct stat held {}; ::fstat(fd, &held) == 0) {
            dev = static_cast<std::uint64_t>(held.st_dev);
            ino = static_cast<std::uint64_t>(held.st_ino);
        }
        ::close(fd);
        fd = -1;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return size;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t StagedUpload::flush() {
    struct stat st {};
    if (fd < 0) return size;
    ::fsync(fd);
    if (::fstat(fd, &st) != 0) return size;
    dev = static_cast<std::uint64_t>(st.st_dev);
    ino = static_cast<std::uint64_t>(st.st_ino);
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t UploadState::generation() const {
    std::lock_guard lock(m_generation_mutex);
    return m_generation;
}

bool UploadState::put_staged(const std::string& id, StagedUpload entry) {
    std::lock_guard current(m_generation_mutex);
    if (entry.generation != m_generation) return false;
    std::lock_guard lock(m_staged_mutex);
    m_staged[id] = std::move(entry);
    return true;
}

std::optional<StagedUpload> UploadState::take_staged_locked(const std::string& id) {
    auto it = m_staged.find(id);
    if (it == m_staged.end()) return std::nullopt;
    StagedUpload out = std::move(it->second);
    out.generation = m_generation;
    m_staged.erase(it);
    return out;
}

std::optional<StagedUpload> UploadState::take_staged(const std::string& id) {
    std::lock_guard current(m_generation_mutex);
    std::lock_guard lock(m_staged_mutex);
    return take_staged_locked(id);
}

UploadState::RunningSlot UploadState::put_running(const std::string& id, core::net::CancelToken token,
                                                  std::uint64_t generation) {
    std::lock_guard current(m_generation_mutex);
    if (generation != m_generation) return RunningSlot::SignedOut;
    std::lock_guard lock(m_running_mutex);
    if (!m_running.emplace(id, std::move(token)).second) return RunningSlot::Busy;
    return RunningSlot::Taken;
}
std::optional<StagedUpload> UploadState::take_staged_for_send(const std::string& id, core::net::CancelToken token,
                                                             bool& busy) {
    busy = false;
    std::lock_guard current(m_generation_mutex);
    std::lock_guard lock(m_staged_mutex);
    if (!m_staged.contains(id)) return std::nullopt;
    {
        std::lock_guard running(m_running_mutex);
        // A send of the id already runs: the staged file stays for a later send.
        if (!m_running.emplace(id, std::move(token)).second) {
            busy = true;
            return std::nullopt;
        }
    }
    return take_staged_locked(id);
}
bool UploadState::while_current(std::uint64_t generation, const std::function<void()>& fn) {
    std::lock_guard current(m_generation_mutex);
    if (generation != m_generation) return false;
    fn();
    return true;
}
void UploadState::remove_running(const std::string& id, const core::net::CancelToken& token) {
    std::lock_guard lock(m_running_mutex);
    if (auto it = m_running.find(id); it != m_running.end() && it->second == token) m_running.erase(it);
}
bool UploadState::is_running(const std::string& id) {
    std::lock_guard lock(m_running_mutex);
    return m_running.contains(id);
}
void UploadState::abort_running(const std::string& id) {
    std::lock_guard lock(m_running_mutex);
    auto it = m_running.find(id);
    if (it == m_running.end()) return;
    if (it->second) it->second->store(true);
    m_running.erase(it);
}
void UploadState::drop_all() {
    {
        std::lock_guard current(m_generation_mutex);
        ++m_generation;
    }
    {
        std::lock_guard lock(m_running_mutex);
        for (auto& [id, token] : m_running) {
            if (token) token->store(true);
        }
        m_running.clear();
    }
    std::map<std::string, StagedUpload> staged;
    {
        std::lock_guard lock(m_staged_mutex);
        staged.swap(m_staged);
    }
}
void UploadState::mark_canceled(const std::string& id) {
    std::lock_guard lock(m_canceled_mutex);
    m_canceled.insert(id);
}
void UploadState::clear_canceled(const std::string& id) {
    std::lock_guard lock(m_canceled_mutex);
    m_canceled.erase(id);
}
bool UploadState::is_canceled(const std::string& id) const {
    std::lock_guard lock(m_canceled_mutex);
    return m_canceled.contains(id);
}

}  // namespace velorn::app::transfer::upload
