#pragma once
// The list of installed programs in "installed.json" of the programs folder: the records and, per
// program, the caller allowed to open it without asking. One lock for every load-modify-save and every
// read of a record. A file that does not read is moved aside as "installed.json.corrupt-N" and never
// overwritten unread; a file that cannot be read at all is left alone and no change is saved over it.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

struct Store {
    ProgramMap programs;
    std::map<std::string, std::string> openAllowed;
    bool operator==(const Store&) const = default;
};

// Reads the file's text: an object {programs, openAllowed} (either may be missing, a repeated one fails,
// others are skipped), the positional array [programs, openAllowed], or an empty array.
Result<Store> store_parse(std::string_view text);
// The pretty text written to the file.
std::string store_text(const Store& store);

struct LoadedStore {
    Store store;
    // Set when the file existed but did not give a list: the reason, and where the file was moved.
    std::optional<Error> failure;
    std::optional<std::filesystem::path> moved;
};

class InstalledList {
  public:
    explicit InstalledList(std::filesystem::path programs_dir);

    const std::filesystem::path& programs_dir() const { return m_dir; }
    std::filesystem::path file() const { return m_dir / "installed.json"; }

    // Held for a whole load-modify-save.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    // Under lock(). A file that does not parse is moved aside first.
    LoadedStore load_locked();
    // Under lock(). Refused ("list_unreadable") while the file on disk could not be read: saving
    // would replace records nobody has seen.
    Result<> save_locked(const Store& store);

    // Takes the lock for one read.
    std::optional<Installed> get(const std::string& id);
    // Every record, or the failure of reading the file.
    Result<std::vector<Installed>> snapshot();

  private:
    std::filesystem::path m_dir;
    std::mutex m_mutex;
    bool m_unreadable = false;  // the last load met a file it could not read and could not move aside
};

}  // namespace velorn::app::programs::installed
