#pragma once
// "kvm_live.json": the ids of the KVM sessions this device recorded as live, a JSON array of strings.
// Start-up reads it twice: the live list, and the previous run's sessions that the clean-up ends.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::string_view k_live_file = "kvm_live.json";

// An absent file, bad JSON, trailing data or anything but an array of strings gives an empty list.
std::vector<std::string> kvm_live_read(const std::filesystem::path& dir);

class LiveSessions {
public:
    LiveSessions(std::filesystem::path dir, std::vector<std::string> ids);
    // Adds the id when missing and rewrites the file.
    Result<> save(const std::string& id);
    // Removes every equal id and rewrites the file.
    Result<> clear(const std::string& id);
    std::vector<std::string> ids() const;
    bool contains(const std::string& id) const;

private:
    Result<> write_locked();
    std::filesystem::path m_dir;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ids;
};

}  // namespace velorn::core::kvm::session
