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

std::optional<Store> store_from_json(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    Store store;
    if (auto it = doc.find("remembered"); it != doc.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [id, v] : it->items()) {
            if (!v.is_object()) return std::nullopt;
            Share s;
            if (auto w = v.find("write"); w != v.end()) {
                if (!w->is_boolean()) return std::nullopt;
                s.write = w->get<bool>();
            }
            if (auto a = v.find("always"); a != v.end()) {
                if (!a->is_boolean()) return std::nullopt;
                s.always = a->get<bool>();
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
    for (const auto& [id, s] : store.remembered) doc["remembered"][id] = {{"write", s.write}, {"always", s.always}};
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

void DriveStore::apply(std::vector<Drive> list, std::optional<std::uint64_t> ejects_seen) {
    // Two volumes with one serial must not share an id: the later ones get "-2", "-3", ...
    std::set<std::string> seen;
    for (auto& d : list) {
        if (d.id.empty()) d.id = "vol-unknown";
        std::string id = d.id;
        for (int n = 2; seen.contains(id); ++n) id = fmt::format("{}-{}", d.id, n);
        d.id = id;
        seen.insert(id);
    }
    // Roots are resolved before the lock: a hung mount must not stall every peer's request.
    std::map<std::string, std::filesystem::path> roots;
    for (const auto& d : list) {
        std::error_code ec;
        auto root = std::filesystem::canonical(d.root, ec);
        if (ec) k_log.warn("link/drive: kök çözülemedi ({}): {}", d.label, ec.message());
        else roots[d.id] = std::move(root);
    }
    std::vector<std::string> removed;
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (ejects_seen && *ejects_seen != m_ejects.load()) return;
        std::set<std::string> new_ids(seen);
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
            // remembered): a peer with the drive grant must not read any stick that is put in.
            if (auto it = m_store.remembered.find(d.id); it != m_store.remembered.end() && !m_store.hidden.contains(d.id))
                m_shares[d.id] = Share{it->second.write, true};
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
                m_store.remembered[id] = Share{false, true};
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
        if (auto r = m_store.remembered.find(id); r != m_store.remembered.end()) share = Share{r->second.write, true};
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
        if (always) m_store.remembered[id] = Share{true, true};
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
    return ResolvedDrive{root->second, share->second.write && !it->ro};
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
