#pragma once
// The programs feature's managed state: the installed list and the service address packages come from.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/src/lib/app.hpp"
#include "app/src/programs/installed/companion.hpp"
#include "app/src/programs/installed/installed_list.hpp"
#include "app/src/programs/installed/program_open.hpp"
#include "app/src/programs/installed/signed_record.hpp"

namespace velorn::app::programs::installed {

class ProgramsState {
  public:
    explicit ProgramsState(std::filesystem::path programs_dir) : list(std::move(programs_dir)) {}

    InstalledList list;

    std::string server_base() const {
        std::lock_guard held(m_base_mutex);
        return m_server_base;
    }
    void set_server_base(std::string base) {
        std::lock_guard held(m_base_mutex);
        m_server_base = std::move(base);
    }

    // Package files downloaded and verified in this run, by their final path.
    void add_verified(const std::filesystem::path& path, PackageRecord record) {
        std::lock_guard held(m_verified_mutex);
        m_verified.insert_or_assign(path.lexically_normal(), std::move(record));
    }
    std::optional<PackageRecord> verified(const std::filesystem::path& path) const {
        std::lock_guard held(m_verified_mutex);
        auto it = m_verified.find(path.lexically_normal());
        if (it == m_verified.end()) return std::nullopt;
        return it->second;
    }

    // Downloads under way, by package digest: false when the digest is already there.
    bool begin_download(const std::string& digest) {
        std::lock_guard held(m_downloads_mutex);
        return m_downloads.insert(digest).second;
    }
    void end_download(const std::string& digest) {
        std::lock_guard held(m_downloads_mutex);
        m_downloads.erase(digest);
    }

    // How long a service request may go without receiving a byte before it is given up (60 s).
    std::chrono::seconds idle_limit() const { return std::chrono::seconds(m_idle_limit_s.load()); }
    void set_idle_limit(std::chrono::seconds limit) { m_idle_limit_s.store(limit.count()); }

    OpenRate& open_rate() { return m_open_rate; }
    CompanionStoreCache& store_cache() { return m_store_cache; }

  private:
    std::atomic<std::int64_t> m_idle_limit_s{60};
    OpenRate m_open_rate;
    CompanionStoreCache m_store_cache;
    mutable std::mutex m_base_mutex;
    std::string m_server_base;
    mutable std::mutex m_verified_mutex;
    std::map<std::filesystem::path, PackageRecord> m_verified;
    std::mutex m_downloads_mutex;
    std::set<std::string> m_downloads;
};

// The state, registered on first use (the programs folder under the data folder).
ProgramsState& programs_state(lib::App& app);
inline InstalledList& programs_list(lib::App& app) { return programs_state(app).list; }

}  // namespace velorn::app::programs::installed
