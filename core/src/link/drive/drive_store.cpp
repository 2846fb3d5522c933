#include "core/src/link/drive/drive_store.hpp"

#include <system_error>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::link::drive {

namespace {
inline constexpr log::Target k_log{"core::link::drive"};
}

namespace {

std::optional<VolumeKey> volume_key_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    VolumeKey key;
    for (auto [name, field] : {std::pair{"uuid", &key.uuid}, {"label", &key.label}, {"serial", &key.serial}}) {
        const auto it = v.find(name);
        if (it == v.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    if (const auto it = v.find("size"); it != v.end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        key.size = it->get<std::uint64_t>();
    }
    return key;
}

}  // namespace

std::optional<Store> store_from_json(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    Store store;
    if (auto it = doc.find("remembered"); it != doc.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [id, v] : it->items()) {
            if (!v.is_object()) return std::nullopt;
            Remembered s;
            if (auto w = v.find("write"); w != v.end()) {
                if (!w->is_boolean()) return std::nullopt;
                s.write = w->get<bool>();
            }
            if (auto a = v.find("always"); a != v.end()) {
                if (!a->is_boolean()) return std::nullopt;
                s.always = a->get<bool>();
            }
            if (auto k = v.find("volume"); k != v.end()) {
                s.volume = volume_key_from_json(*k);
                if (!s.volume) return std::nullopt;
            }
            store.remembered[id] = s;
        }
    }
    if (auto it = doc.find("hidden"); it != doc.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& v : *it) {
            if (!v.is_string()) return std::nullopt;
            store.hidden.insert(v.get<std::string>());
        }
    }
    return store;
}

nlohmann::ordered_json store_to_json(const Store& store) {
    nlohmann::ordered_json doc;
    doc["remembered"] = nlohmann::ordered_json::object();
    for (const auto& [id, s] : store.remembered) {
        nlohmann::ordered_json entry = {{"write", s.write}, {"always", s.always}};
        if (s.volume)
            entry["volume"] = {{"uuid", s.volume->uuid},
                               {"label", s.volume->label},
                               {"size", s.volume->size},
                               {"serial", s.volume->serial}};
        doc["remembered"][id] = std::move(entry);
    }
    doc["hidden"] = nlohmann::ordered_json::array();
    for (const auto& id : store.hidden) doc["hidden"].push_back(id);
    return doc;
}

std::string drive_label_for(std::string_view volume_label, std::string_view where) {
    if (!trim_unicode_space(volume_label).empty()) return fmt::format("{} ({})", volume_label, where);
    return fmt::format("USB ({})", where);
}

DriveStore::DriveStore(std::optional<std::filesystem::path> file) : m_file(std::move(file)) {}

void DriveStore::load() {
    if (!m_file) return;
    auto loaded = core::fs::load_json_state(*m_file);
    Store store;
    if (loaded && loaded->state == core::fs::LoadState::Loaded) {
        if (auto s = store_from_json(loaded->value)) {
            store = std::move(*s);
        } else if (auto moved = core::fs::move_aside_corrupt(*m_file); !moved) {
            k_log.warn("link/drive: drives.json okunamadı: {}", moved.error().text());
        }
    }
    std::lock_guard lock(m_mutex);
    m_store = std::move(store);
}

void DriveStore::assign_ids_locked(std::vector<Drive>& list) {
    std::set<std::string> taken;
    std::vector<bool> done(list.size(), false);
    // A volume still attached (same key, device and mount) keeps its id; a list that already carries
    // the ids (the list after an eject) is matched on them first.
    for (const bool same_id : {true, false}) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (done[i]) continue;
            for (const auto& old : m_attached) {
                if (old.key != list[i].key || old.letter != list[i].letter || old.root != list[i].root ||
                    taken.contains(old.id) || (same_id && old.id != list[i].id))
                    continue;
                list[i].id = old.id;
                taken.insert(old.id);
                done[i] = true;
                break;
            }
        }
    }
    // An id is free for a volume unless another volume holds it in this run or a remembered share
    // names another volume by it.
    const auto free_for = [&](const std::string& id, const VolumeKey& key) {
        if (taken.contains(id)) return false;
        if (auto b = m_bound.find(id); b != m_bound.end() && b->second != key) return false;
        if (auto r = m_store.remembered.find(id); r != m_store.remembered.end() && r->second.volume &&
                                                  *r->second.volume != key)
            return false;
        return true;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (done[i]) continue;
        auto& d = list[i];
        const std::string base = d.id.empty() ? "vol-unknown" : d.id;
        std::string id;
        for (const auto& [bound, key] : m_bound)
            if (key == d.key && free_for(bound, d.key)) {
                id = bound;
                break;
            }
        if (id.empty())
            for (const auto& [remembered, r] : m_store.remembered)
                if (r.volume && *r.volume == d.key && free_for(remembered, d.key)) {
                    id = remembered;
                    break;
                }
        for (int n = 1; id.empty(); ++n) {
            std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
            if (free_for(candidate, d.key)) id = std::move(candidate);
        }
        d.id = id;
        taken.insert(id);
        m_bound[id] = d.key;
    }
}

std::optional<Share> DriveStore::share_rule_locked(const Drive& drive) const {
    if (m_store.hidden.contains(drive.id)) return std::nullopt;
    const auto it = m_store.remembered.find(drive.id);
    if (it == m_store.remembered.end() || !it->second.volume || *it->second.volume != drive.key) return std::nullopt;
    return Share{it->second.write, true};
}

std::optional<VolumeKey> DriveStore::key_locked(const std::string& id) const {
    const auto it = std::ranges::find(m_attached, id, &Drive::id);
    if (it == m_attached.end()) return std::nullopt;
    return it->key;
}

void DriveStore::apply(std::vector<Drive> list, std::optional<std::uint64_t> ejects_seen) {
    // Roots are resolved before the lock: a hung mount must not stall every peer's request.
    std::vector<std::optional<Root>> resolved;
    for (const auto& d : list) {
        std::error_code ec;
        auto root = std::filesystem::canonical(d.root, ec);
        const auto id = ec ? std::nullopt : chan::fs::folder_id(root);
        if (!id) k_log.warn("link/drive: kök çözülemedi ({}): {}", d.label, ec ? ec.message() : "stat");
        resolved.push_back(id ? std::optional(Root{std::move(root), *id}) : std::nullopt);
    }
    std::vector<std::string> removed;
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (ejects_seen && *ejects_seen != m_ejects.load()) return;
        assign_ids_locked(list);
        std::map<std::string, Root> roots;
        std::set<std::string> new_ids;
        for (std::size_t i = 0; i < list.size(); ++i) {
            new_ids.insert(list[i].id);
            if (resolved[i]) roots[list[i].id] = std::move(*resolved[i]);
        }
        for (const auto& d : m_attached) {
            if (new_ids.contains(d.id)) continue;
            if (m_shares.erase(d.id) > 0) removed.push_back(d.id);
        }
        changed = !m_scanned || list != m_attached;
        std::set<std::string> old_ids;
        for (const auto& d : m_attached) old_ids.insert(d.id);
        for (const auto& d : list) {
            if (old_ids.contains(d.id)) continue;
            // A drive seen for the first time is offered only once the user allowed it (or it was
            // remembered for this very volume): a peer with the drive grant must not read any stick
            // that is put in, nor a copy of a shared one.
            if (auto share = share_rule_locked(d)) m_shares[d.id] = *share;
        }
        m_roots = std::move(roots);
        m_attached = std::move(list);
        m_scanned = true;
        if (changed) m_generation.fetch_add(1);
    }
    if (changed) {
        publish(removed);
        emit_local();
    }
}

void DriveStore::restrict(const std::string& id, bool hide) {
    bool must_save = false;
    std::vector<std::string> removed;
    {
        std::lock_guard lock(m_mutex);
        if (hide) {
            m_shares.erase(id);
            const bool was_remembered = m_store.remembered.erase(id) > 0;
            const bool was_hidden = !m_store.hidden.insert(id).second;
            must_save = was_remembered || !was_hidden;
            removed.push_back(id);
        } else if (auto it = m_shares.find(id); it != m_shares.end()) {
            it->second.write = false;
            if (it->second.always) {
                auto& r = m_store.remembered[id];
                r.write = false;
                r.always = true;
                if (auto key = key_locked(id)) r.volume = *key;
                must_save = true;
            }
        }
    }
    if (must_save) save();
    m_generation.fetch_add(1);
    publish(removed);
    emit_local();
}

bool DriveStore::is_shared(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return m_shares.contains(id);
}

std::optional<std::string> DriveStore::show_confirmed(const std::string& id) {
    bool must_save = false;
    {
        std::lock_guard lock(m_mutex);
        must_save = m_store.hidden.erase(id) > 0;
        const auto it = std::ranges::find(m_attached, id, &Drive::id);
        if (it == m_attached.end()) return "fs_gone";
        Share share;
        if (auto r = m_store.remembered.find(id); r != m_store.remembered.end()) {
            if (!r->second.volume) {
                // Kept by an older build, without the volume: it is this volume's from now on, and
                // writing must be allowed again.
                r->second = Remembered{false, true, it->key};
                must_save = true;
                share = Share{false, true};
            } else if (*r->second.volume == it->key) {
                share = Share{r->second.write, true};
            }
        }
        m_shares[id] = share;
    }
    if (must_save) save();
    m_generation.fetch_add(1);
    publish({});
    emit_local();
    return std::nullopt;
}

std::optional<std::string> DriveStore::allow_write_confirmed(const std::string& id) {
    bool always = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_shares.find(id);
        if (it == m_shares.end()) return "fs_gone";
        it->second.write = true;
        always = it->second.always;
        if (always) {
            auto& r = m_store.remembered[id];
            r.write = true;
            r.always = true;
            if (auto key = key_locked(id)) r.volume = *key;
        }
    }
    if (always) save();
    publish({});
    emit_local();
    return std::nullopt;
}

std::optional<std::string> DriveStore::label(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = std::ranges::find(m_attached, id, &Drive::id);
    if (it == m_attached.end()) return std::nullopt;
    return it->label;
}

std::optional<Drive> DriveStore::attached(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = std::ranges::find(m_attached, id, &Drive::id);
    if (it == m_attached.end()) return std::nullopt;
    return *it;
}

std::optional<ResolvedDrive> DriveStore::resolve(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    const auto share = m_shares.find(id);
    if (share == m_shares.end()) return std::nullopt;
    const auto it = std::ranges::find(m_attached, id, &Drive::id);
    if (it == m_attached.end()) return std::nullopt;
    const auto root = m_roots.find(id);
    if (root == m_roots.end()) return std::nullopt;
    return ResolvedDrive{root->second.path, share->second.write && !it->ro, root->second.id};
}

std::vector<RemoteDrive> DriveStore::peer_list_locked() const {
    std::vector<RemoteDrive> out;
    for (const auto& d : m_attached) {
        const auto share = m_shares.find(d.id);
        if (share == m_shares.end() || !m_roots.contains(d.id)) continue;
        out.push_back({d.id, d.label, d.total, d.free, share->second.write && !d.ro});
    }
    return out;
}

std::vector<RemoteDrive> DriveStore::snapshot() const {
    std::lock_guard lock(m_mutex);
    return peer_list_locked();
}

Store DriveStore::store() const {
    std::lock_guard lock(m_mutex);
    return m_store;
}

nlohmann::ordered_json DriveStore::local_json() const {
    std::lock_guard lock(m_mutex);
    nlohmann::ordered_json out;
    out["supported"] = true;
    out["reason"] = nullptr;
    out["scanned"] = m_scanned;
    out["drives"] = nlohmann::ordered_json::array();
    for (const auto& d : m_attached) {
        const auto share = m_shares.find(d.id);
        const bool shared = share != m_shares.end();
        nlohmann::ordered_json j;
        j["id"] = d.id;
        j["label"] = d.label;
        j["mount"] = d.root.string();
        j["fs"] = d.fs;
        j["total"] = d.total;
        j["free"] = d.free;
        j["ro"] = d.ro;
        j["shared"] = shared;
        j["write"] = shared && share->second.write;
        j["always"] = shared && share->second.always;
        out["drives"].push_back(std::move(j));
    }
    return out;
}

std::uint64_t DriveStore::subscribe(std::shared_ptr<session::ChannelSink> sink, std::uint8_t channel) {
    const auto id = m_next_subscriber.fetch_add(1);
    std::lock_guard lock(m_mutex);
    m_subscribers.push_back({id, std::move(sink), channel});
    return id;
}

void DriveStore::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_subscribers, [&](const Subscriber& s) { return s.id == id; });
}

void DriveStore::publish(const std::vector<std::string>& removed) {
    std::vector<Subscriber> subscribers;
    std::vector<RemoteDrive> list;
    {
        std::lock_guard lock(m_mutex);
        subscribers = m_subscribers;
        list = peer_list_locked();
    }
    if (subscribers.empty()) return;
    std::vector<chan::fs::FsRecord> records;
    for (const auto& id : removed) records.emplace_back(chan::fs::DriveGoneNote{id});
    records.emplace_back(chan::fs::DriveListNote{std::move(list)});
    const auto bytes = chan::fs::fs_encode_all(records);
    std::vector<std::uint64_t> failed;
    for (const auto& s : subscribers)
        if (!s.sink->send(s.channel, chan::fs::k_fs_codec, bytes)) failed.push_back(s.id);
    if (failed.empty()) return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_subscribers, [&](const Subscriber& s) { return std::ranges::find(failed, s.id) != failed.end(); });
}

void DriveStore::set_ejector(Ejector ejector) {
    std::lock_guard lock(m_mutex);
    m_ejector = std::move(ejector);
}

std::optional<std::string> DriveStore::eject(const std::string& id) {
    Ejector ejector;
    std::optional<Drive> drive;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::ranges::find(m_attached, id, &Drive::id);
        if (it == m_attached.end()) return "fs_gone";
        drive = *it;
        ejector = m_ejector;
    }
    if (drive->letter.empty() || !ejector) return "eject_failed";
    if (auto err = ejector(*drive)) return err;
    std::vector<Drive> rest;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& d : m_attached)
            if (d.id != id) rest.push_back(d);
        m_ejects.fetch_add(1);
    }
    apply(std::move(rest));
    return std::nullopt;
}

void DriveStore::save() {
    if (!m_file) return;
    nlohmann::ordered_json doc;
    {
        std::lock_guard lock(m_mutex);
        doc = store_to_json(m_store);
    }
    if (auto r = core::fs::write_json_pretty(*m_file, doc); !r)
        k_log.warn("link/drive: drives.json yazılamadı: {}", r.error().text());
}

void DriveStore::emit_local() const { ctx::core_emit("link:drive", nlohmann::ordered_json{{"kind", "local"}}); }

std::shared_ptr<DriveStore> drive_store() {
    static const std::shared_ptr<DriveStore> store = [] {
        std::optional<std::filesystem::path> file;
        if (auto dir = ctx::core_data_dir()) file = *dir / "link" / "drives.json";
        return std::make_shared<DriveStore>(std::move(file));
    }();
    return store;
}

}  // namespace velorn::core::link::drive
