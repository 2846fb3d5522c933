#pragma once
// The drives this computer offers to linked peers: the attached list the watcher builds, which of
// them are shared and writable, the user's lasting choices (drives.json), the canonical roots the
// file-system server confines peers to, and the peers' channels subscribed to list changes.
//
// One lock guards the state; it is never held across a disk write, a send or an event.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/link/chan/fs/beneath.hpp"
#include "core/src/link/chan/fs/records.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::drive {

using chan::fs::RemoteDrive;

// What tells one volume from another that carries the same file-system serial (a stick copied from
// another): a share is kept with the key of the volume it was given for.
struct VolumeKey {
    std::string uuid;         // the file system's serial or UUID
    std::string label;        // the file system's label
    std::uint64_t size = 0;   // the volume's size in bytes
    std::string serial;       // the hardware serial number of its drive
    bool operator==(const VolumeKey&) const = default;
};

struct Drive {
    // "vol-<serial>" from the watcher; the store makes it unique and keeps it for the volume
    // (its key) for as long as the process runs: an id never passes to another volume.
    std::string id;
    std::string label;
    std::filesystem::path root;  // the mount point
    std::string fs;
    std::string letter;   // the block device that eject acts on; empty when none
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    bool ro = false;
    VolumeKey key;
    bool operator==(const Drive&) const = default;
};

struct Share {
    bool write = false;
    bool always = false;
};

// A lasting share: the user's choice and the volume it was given for (none in files written by
// older builds; such an entry shares nothing until the user shows the drive again).
struct Remembered {
    bool write = false;
    bool always = false;
    std::optional<VolumeKey> volume;
};

struct Store {
    std::map<std::string, Remembered> remembered;
    std::set<std::string> hidden;
};

// Reads drives.json's document; none when it is not one.
std::optional<Store> store_from_json(const nlohmann::json& doc);
nlohmann::ordered_json store_to_json(const Store& store);

// "label (mount)" for a label with a visible character, else "USB (mount)".
std::string drive_label_for(std::string_view volume_label, std::string_view where);

struct ResolvedDrive {
    std::filesystem::path root;
    bool writable = false;
    // The folder `root` named when the watcher last listed the drive: the volume's own root.
    chan::fs::FolderId root_id;
};

// Ejects one drive; none on success, else "eject_busy" or "eject_failed". Blocking.
using Ejector = std::function<std::optional<std::string>(const Drive&)>;

class DriveStore {
public:
    // `file`: where drives.json lives; none keeps everything in memory.
    explicit DriveStore(std::optional<std::filesystem::path> file);

    // Loads drives.json once; an unreadable file is moved aside as drives.json.corrupt-N.
    void load();
    // The watcher's newest list (or the list after an eject): shares follow, peers and the front end
    // hear of a change.
    // A list scanned while an eject finished (`ejects_seen` no longer `ejects()`) is dropped: it may
    // still hold the ejected volume.
    void apply(std::vector<Drive> list, std::optional<std::uint64_t> ejects_seen = std::nullopt);
    // Ejects completed so far; read before a scan.
    std::uint64_t ejects() const { return m_ejects.load(); }
    // Hide (true): no longer offered and remembered as hidden. Else: writing taken away.
    void restrict(const std::string& id, bool hide);
    // Offers a drive that was hidden or not yet allowed; "fs_gone" when it is not attached.
    std::optional<std::string> show_confirmed(const std::string& id);
    // Whether a drive is offered now.
    bool is_shared(const std::string& id) const;
    // Allows writing on an offered drive: "fs_gone" or "fs_not_shared" when that cannot be.
    std::optional<std::string> allow_write_confirmed(const std::string& id);

    std::optional<std::string> label(const std::string& id) const;
    std::optional<Drive> attached(const std::string& id) const;
    std::optional<ResolvedDrive> resolve(const std::string& id) const;
    std::vector<RemoteDrive> snapshot() const;
    nlohmann::ordered_json local_json() const;
    std::uint64_t generation() const { return m_generation.load(); }
    Store store() const;

    std::uint64_t subscribe(std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel);
    void unsubscribe(std::uint64_t id);
    // Sends one DriveGone per removed id, then the DriveList, in one frame to every subscriber.
    void publish(const std::vector<std::string>& removed);

    void set_ejector(Ejector ejector);
    // Ejects the drive and, on success, drops it from the list. "fs_gone", "eject_failed", "eject_busy".
    std::optional<std::string> eject(const std::string& id);

private:
    struct Subscriber {
        std::uint64_t id;
        std::shared_ptr<session::ChannelSink> sink;
        std::uint8_t channel;
    };

    // Gives every drive of a new list its id: the one it had while attached, the one it had earlier in
    // this run, the one a remembered share names it by, else the first free "<base>", "<base>-2", ...
    void assign_ids_locked(std::vector<Drive>& list);
    // The share a drive seen anew gets: none when hidden or not remembered for this very volume.
    std::optional<Share> share_rule_locked(const Drive& drive) const;
    std::optional<VolumeKey> key_locked(const std::string& id) const;
    std::vector<RemoteDrive> peer_list_locked() const;
    void save();
    void emit_local() const;

    std::optional<std::filesystem::path> m_file;
    mutable std::mutex m_mutex;
    std::vector<Drive> m_attached;
    std::vector<Subscriber> m_subscribers;
    struct Root {
        std::filesystem::path path;
        chan::fs::FolderId id;
    };
    std::map<std::string, Root> m_roots;
    std::map<std::string, Share> m_shares;
    std::map<std::string, VolumeKey> m_bound;  // every id handed out in this run, with its volume
    Store m_store;
    bool m_scanned = false;
    Ejector m_ejector;
    std::atomic<std::uint64_t> m_generation{1};
    std::atomic<std::uint64_t> m_ejects{0};
    std::atomic<std::uint64_t> m_next_subscriber{1};
};

// The process-wide store, its file in "<data>/link/drives.json" when the host is installed.
std::shared_ptr<DriveStore> drive_store();

}  // namespace velorn::core::link::drive
