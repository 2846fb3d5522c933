// Before the change feed: devices that left the account stop being mirrored (locally and in the
// service's copy of this device's mirror list), and the mirrored devices' root lists are refreshed.
// Nothing here ends the pull pass.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/devices.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

bool ok(const net::HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

// A root the service keeps in the Secure Area (`secure` true, or `secureSince` set) takes no writes
// through a mirror here: the engine encrypts nothing, and the copy's edits would go up in the clear.
void keep_secure_roots_read_only(std::vector<RootCfg>& roots, const Json& items) {
    std::set<std::string> secure;
    if (items.is_array()) {
        for (const Json& item : items) {
            if (!item.is_object()) continue;
            const auto rel = item.find("relPath");
            if (rel == item.end() || !rel->is_string()) continue;
            const auto flag = item.find("secure");
            const auto since = item.find("secureSince");
            if ((flag != item.end() && flag->is_boolean() && flag->get<bool>()) ||
                (since != item.end() && !since->is_null())) {
                secure.insert(std::string(trim_slashes(rel->get<std::string>())));
            }
        }
    }
    for (RootCfg& root : roots) {
        if (root.mode == "rw" && secure.contains(std::string(trim_slashes(root.rel_path)))) root.mode = "ro";
    }
}

// A mirrored device renamed on the service: its copy is to move from the folder of its old name to
// that of the new one.
struct CopyMove {
    std::int64_t device_id = 0;
    stdfs::path from, to;
};
enum class Moved { Done, NoCopy, Failed };

// The copies to move, decided under the lock.
std::vector<CopyMove> renamed_copies(const SyncConfig& config, const DeviceNames& known, const DeviceNames& fresh) {
    std::vector<CopyMove> out;
    const auto mirror_root = mirror_root_folder(config);
    if (!mirror_root) return out;
    std::set<std::int64_t> mirrored;
    for (const MirrorCfg& m : config.mirrors) mirrored.insert(m.source_device_id);
    for (const std::int64_t id : mirrored) {
        const std::string was = device_folder_name(known, id, config.share_mirrors);
        const std::string now = device_folder_name(fresh, id, config.share_mirrors);
        if (was != now) out.push_back({id, *mirror_root / was, *mirror_root / now});
    }
    return out;
}

Moved move_copy(const CopyMove& m) {
    if (!is_folder_no_follow(m.from)) return Moved::NoCopy;
    std::error_code ec;
    if (!exists_no_follow(m.to)) {
        stdfs::rename(m.from, m.to, ec);
        if (!ec) {
            k_log.info("sync: cihaz adı değişti, kopyası taşındı: {} → {}", m.from.string(), m.to.string());
            return Moved::Done;
        }
    }
    k_log.warn("sync: cihaz adı değişti, kopyası taşınamadı, eski klasörde kalıyor: {} ({})", m.from.string(),
               m.to.filename().string());
    return Moved::Failed;
}

// The mirror root's path leads to another folder than the copies' (root_identity.hpp): no copy is
// moved there; the moves wait as ones that failed.
bool mirror_root_replaced(SyncState& state) {
    const SyncConfig config = state.with([](const SyncRecord& r) { return r.config; });
    return check_mirror_root_identity(state, config) == RootSeen::Replaced;
}

std::vector<Moved> moves_held(const std::vector<CopyMove>& moves) {
    if (!moves.empty()) k_log.warn("sync: ayna klasörünün yerinde başka bir klasör var, kopyalar taşınmadı");
    return std::vector<Moved>(moves.size(), Moved::Failed);
}

// Moves the copies; without the lock, since a disk may be slow to answer. A copy whose new folder is
// the old one of another copy that moves too (a device took the name of another, which goes to a
// folder of its own) waits until that one is out; copies that would swap folders stay.
std::vector<Moved> move_copies(const std::vector<CopyMove>& moves) {
    std::vector<std::optional<Moved>> out(moves.size());
    auto waits_for_another = [&](std::size_t i) {
        for (std::size_t j = 0; j < moves.size(); ++j) {
            if (j != i && !out[j] && moves[j].from == moves[i].to) return true;
        }
        return false;
    };
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (out[i] || waits_for_another(i)) continue;
            out[i] = move_copy(moves[i]);
            progress = true;
        }
    }
    std::vector<Moved> done;
    for (std::size_t i = 0; i < moves.size(); ++i) done.push_back(out[i] ? *out[i] : move_copy(moves[i]));
    return done;
}

// Under the lock again: a device whose copy could not be moved (the name is taken, say) keeps its old
// name here, as one without a copy does when the mirror root changed meanwhile: a new folder would lack
// the copy's files, and the push would take them for deletions on that device.
void keep_names_of_unmoved(const std::vector<CopyMove>& moves, const std::vector<Moved>& moved, bool same_root,
                           const DeviceNames& known, DeviceNames& fresh) {
    for (std::size_t i = 0; i < moves.size(); ++i) {
        if (moved[i] == Moved::Done || (moved[i] == Moved::NoCopy && same_root)) continue;
        const std::int64_t id = moves[i].device_id;
        if (auto it = known.find(id); it != known.end()) {
            fresh[id] = it->second;
        } else {
            fresh.erase(id);
        }
    }
}

void follow_device_list(SyncState& state, const SyncClient& client, std::int64_t own_id) {
    auto answer = client.get("/api/sync/devices", k_list_answer_max);
    if (!answer || !ok(*answer)) return;
    auto list = parse_ordered_json_or_discarded(answer->body);
    if (list.is_discarded()) return;
    auto sets = parse_device_list(list);
    if (!sets) return;
    // The moves are decided and recorded under the lock and made between, without it: file system
    // work under the lock would hold every other sync call back.
    struct Decision {
        std::vector<CopyMove> moves;
        DeviceNames known;
        std::optional<stdfs::path> root;
    };
    const Decision decided = state.with([&](const SyncRecord& r) {
        return Decision{renamed_copies(r.config, r.device_folder_names, sets->names), r.device_folder_names,
                        mirror_root_folder(r.config)};
    });
    const std::vector<Moved> moved = mirror_root_replaced(state) ? moves_held(decided.moves) : move_copies(decided.moves);
    const std::vector<std::int64_t> removed = state.with([&](SyncRecord& r) {
        keep_names_of_unmoved(decided.moves, moved, mirror_root_folder(r.config) == decided.root, decided.known,
                              sets->names);
        r.device_folder_names = sets->names;
        return drop_vanished_mirrors(state, r, own_id, sets->active);
    });
    if (removed.empty()) return;

    const std::string mirrors_path = fmt::format("/api/sync/devices/{}/mirrors", own_id);
    if (auto server = client.get(mirrors_path, k_list_answer_max); server && ok(*server)) {
        if (auto mirrors = parse_mirrors_response(server->body)) {
            auto [kept, gone] = split_vanished_mirrors(*mirrors, sets->active);
            if (!gone.empty()) {
                Json body = Json::array();
                for (const MirrorCfg& m : kept) body.push_back(mirror_cfg_json(m));
                if (auto put = client.put_json(mirrors_path, body, std::nullopt); !put) {
                    k_log.warn("sync: sunucu ayna listesi temizlenemedi: {}", put.error().text());
                }
            }
        }
    }
    Json payload = Json::object();
    payload["deviceIds"] = removed;
    state.emit("sync:devices-gone", payload);
}

void refresh_device_roots(SyncState& state, const SyncClient& client) {
    const std::set<std::int64_t> ids = state.with([](const SyncRecord& r) {
        std::set<std::int64_t> out;
        for (const MirrorCfg& m : r.config.mirrors) {
            if (m.enabled) out.insert(m.source_device_id);
        }
        return out;
    });
    for (std::int64_t id : ids) {
        auto answer = client.get(fmt::format("/api/sync/devices/{}/roots", id), k_list_answer_max);
        if (!answer || !ok(*answer)) continue;
        auto roots = parse_roots_response(answer->body);
        if (!roots) continue;
        keep_secure_roots_read_only(*roots, parse_ordered_json_or_discarded(answer->body));
        state.with([&](SyncRecord& r) { r.device_roots[id] = std::move(*roots); });
    }
}

// Tries again the copies a change of the share mirrors could not move. One whose folder is its old
// one again (the share went), whose device is no longer mirrored, or whose mirror root changed needs
// no move; one that moves, or that is gone, is no longer held. One whose device's name is not known
// yet (the device list did not come) waits: its folder cannot be told.
void move_unmoved_copies(SyncState& state) {
    struct Try {
        UnmovedCopy held;
        std::optional<CopyMove> move;
    };
    const std::vector<Try> tries = state.with([](const SyncRecord& r) {
        std::vector<Try> out;
        const auto mirror_root = mirror_root_folder(r.config);
        for (const UnmovedCopy& u : r.config.unmoved_copies) {
            const bool mirrored = std::any_of(r.config.mirrors.begin(), r.config.mirrors.end(),
                                              [&](const MirrorCfg& m) { return m.source_device_id == u.device_id; });
            if (mirrored && !r.device_folder_names.contains(u.device_id)) continue;
            Try t{u, std::nullopt};
            if (mirrored && mirror_root && stdfs::path(u.from).parent_path() == *mirror_root) {
                const stdfs::path now = *mirror_root / device_folder_name(r.device_folder_names, u.device_id, r.config.share_mirrors);
                if (now != stdfs::path(u.from)) t.move = CopyMove{u.device_id, u.from, now};
            }
            out.push_back(std::move(t));
        }
        return out;
    });
    if (tries.empty() || mirror_root_replaced(state)) return;
    std::vector<UnmovedCopy> still;
    for (const Try& t : tries) {
        if (t.move && move_copy(*t.move) == Moved::Failed) still.push_back({t.held.device_id, t.held.from, t.move->to.string()});
    }
    state.with([&](SyncRecord& r) {
        auto next = r.config.unmoved_copies;
        std::erase_if(next, [&](const UnmovedCopy& u) {
            return std::any_of(tries.begin(), tries.end(), [&](const Try& t) { return t.held == u; });
        });
        for (UnmovedCopy& u : still) next.push_back(std::move(u));
        // A move that keeps failing changes nothing: the file is not written again each pass.
        if (std::is_permutation(next.begin(), next.end(), r.config.unmoved_copies.begin(), r.config.unmoved_copies.end()))
            return;
        r.config.unmoved_copies = std::move(next);
        (void)state.save_config_locked(r);
    });
}

}  // namespace

void set_share_mirrors_moving_copies(SyncState& state, const std::vector<ShareMirrorCfg>& shares,
                                     const std::function<void(SyncRecord&)>& apply) {
    const std::vector<CopyMove> moves = state.with([&](const SyncRecord& r) {
        std::vector<CopyMove> out;
        const auto mirror_root = mirror_root_folder(r.config);
        if (!mirror_root) return out;
        std::set<std::int64_t> mirrored;
        for (const MirrorCfg& m : r.config.mirrors) mirrored.insert(m.source_device_id);
        for (const std::int64_t id : mirrored) {
            if (!r.device_folder_names.contains(id)) continue;
            const std::string was = device_folder_name(r.device_folder_names, id, r.config.share_mirrors);
            const std::string now = device_folder_name(r.device_folder_names, id, shares);
            if (was != now) out.push_back({id, *mirror_root / was, *mirror_root / now});
        }
        return out;
    });
    const std::vector<Moved> moved = mirror_root_replaced(state) ? moves_held(moves) : move_copies(moves);
    state.with([&](SyncRecord& r) {
        r.config.share_mirrors = shares;
        // A copy left behind stays where it is, and so does what would share its folders, until a later
        // pass moves it: fetched anew in the new folder, or scanned in the old one under the share, its
        // files would be taken for deletions.
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (moved[i] != Moved::Failed) continue;
            std::erase_if(r.config.unmoved_copies, [&](const UnmovedCopy& u) { return u.device_id == moves[i].device_id; });
            r.config.unmoved_copies.push_back({moves[i].device_id, moves[i].from.string(), moves[i].to.string()});
        }
        apply(r);
    });
}

void follow_devices(SyncState& state, const SyncClient& client, std::int64_t own_id) {
    follow_device_list(state, client, own_id);
    move_unmoved_copies(state);
    refresh_device_roots(state, client);
}

}  // namespace velorn::core::sync
