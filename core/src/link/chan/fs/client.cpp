#include "core/src/link/chan/fs/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace velorn::core::link::chan::fs {

std::string fs_error_word(const ChanError& error) {
    switch (error.kind) {
        case ChanError::Kind::Closed: return "fs_closed";
        case ChanError::Kind::Timeout: return "fs_timeout";
        case ChanError::Kind::Rejected:
            switch (error.code) {
                case 1: return "consent_denied";
                case 2: return "consent_timeout";
                case 3:
                case 6: return "not_allowed";
                case 4: return "fs_unsupported";
                case 7: return "transport_too_weak";
                case 10: return "not_granted";
                case 11: return "key_changed";
                default: return "fs_rejected";
            }
        case ChanError::Kind::Cap: return error.detail.empty() ? "fs_unsupported" : error.detail;
        case ChanError::Kind::Text: return error.detail;
        default: return "fs_io";
    }
}

namespace {

std::mutex g_hooks_mutex;
FsLinkHooks g_hooks;

std::mutex g_clients_mutex;
std::map<std::int64_t, std::shared_ptr<FsClient>> g_clients;

// The session's handler of one channel this side opened; holds its client.
class FsClientHandler final : public session::ChanHandler {
public:
    explicit FsClientHandler(std::shared_ptr<FsClient> client) : m_client(std::move(client)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Fs); }
    void on_open(const session::ChanContext& context) override { m_client->on_open(context); }
    ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        return m_client->on_message(body, codec);
    }
    void on_close(const session::CloseCause&) override { m_client->on_close(); }

private:
    std::shared_ptr<FsClient> m_client;
};

}  // namespace

void fs_set_link_hooks(FsLinkHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

FsLinkHooks fs_link_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void AnswerSlot::push(FsRecord r) {
    {
        std::lock_guard lock(mutex);
        if (ended) return;
        records.push_back(std::move(r));
    }
    ready.notify_all();
}

void AnswerSlot::end() {
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    ready.notify_all();
}

FsResult<FsRecord> AnswerSlot::take(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    for (;;) {
        if (!records.empty() || ended) break;
        if (cancel && cancel->load()) return std::unexpected("cancelled");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected("fs_timeout");
        // A cancel is seen within 50 ms even while the peer is silent.
        ready.wait_until(lock, cancel ? std::min(deadline, now + std::chrono::milliseconds(50)) : deadline);
    }
    if (records.empty()) return std::unexpected("fs_closed");
    auto r = std::move(records.front());
    records.pop_front();
    return r;
}

FsClient::FsClient(std::int64_t device_id, ctx::Emitter emitter, std::chrono::milliseconds answer_timeout)
    : m_device_id(device_id), m_emitter(std::move(emitter)), m_answer_timeout(answer_timeout) {}

std::uint32_t FsClient::next_request_id() {
    const auto id = m_next_id.fetch_add(1);
    return id == 0 ? 1 : id;
}

FsResult<OpenedChannel> FsClient::channel() const {
    if (m_closed.load()) return std::unexpected("fs_closed");
    std::lock_guard lock(m_channel_mutex);
    if (!m_channel) return std::unexpected("fs_closed");
    return *m_channel;
}

FsResult<std::shared_ptr<AnswerSlot>> FsClient::send_request(std::uint32_t id, const FsRecord& record) {
    auto ch = channel();
    if (!ch) return std::unexpected(ch.error());
    auto slot = std::make_shared<AnswerSlot>();
    {
        std::lock_guard lock(m_pending_mutex);
        if (m_closed.load()) return std::unexpected("fs_closed");
        m_pending[id] = slot;
    }
    const std::vector<FsRecord> one{record};
    if (auto sent = ch->sink->send(ch->channel, k_fs_codec, fs_encode_all(one)); !sent) {
        remove_pending(id);
        return std::unexpected(fs_error_word(sent.error()));
    }
    return slot;
}

FsResult<FsRecord> FsClient::await_answer(const std::shared_ptr<AnswerSlot>& slot, std::uint32_t id,
                                          const std::atomic<bool>* cancel) {
    auto r = slot->take(m_answer_timeout, cancel);
    if (!r) {
        if (r.error() != "fs_closed") remove_pending(id);
        return r;
    }
    if (const auto* e = std::get_if<ErrorAns>(&*r)) return std::unexpected(fs_code_word(e->code));
    return r;
}

FsResult<FsRecord> FsClient::request(const FsRecord& record, std::uint32_t id) {
    auto slot = send_request(id, record);
    if (!slot) return std::unexpected(slot.error());
    return await_answer(*slot, id);
}

FsResult<FsEntry> FsClient::stat(const std::string& drive, const std::string& path) {
    const auto id = next_request_id();
    auto answer = request(StatReq{id, drive, path}, id);
    if (!answer) return std::unexpected(answer.error());
    const auto* entries = std::get_if<EntriesAns>(&*answer);
    if (!entries || entries->entries.empty()) return std::unexpected("fs_io");
    return entries->entries.front();
}

FsResult<FsRecord> FsClient::list(const std::string& drive, const std::string& path, std::uint32_t cursor) {
    std::string key = drive;
    key.push_back('\0');
    key += path;
    key.push_back('\0');
    key += std::to_string(cursor);
    {
        std::unique_lock lock(m_list_mutex);
        auto& folder = m_listings[key];
        if (folder.running) {
            // The newest ask of a folder waits; the one it replaces would list what this one lists.
            if (folder.waiting) folder.waiting->superseded = true;
            auto turn = std::make_shared<ListTurn>();
            folder.waiting = turn;
            m_list_turns.notify_all();
            m_list_turns.wait(lock, [&] { return turn->go || turn->superseded; });
            if (!turn->go) return std::unexpected("cancelled");
        } else {
            const auto running = std::ranges::count_if(m_listings, [](const auto& f) { return f.second.running; });
            if (static_cast<std::size_t>(running) >= k_listings_out) {
                m_listings.erase(key);
                return std::unexpected("fs_rate");
            }
            folder.running = true;
        }
    }
    const auto id = next_request_id();
    auto answer = request(ListReq{id, drive, path, cursor}, id);
    {
        std::lock_guard lock(m_list_mutex);
        auto it = m_listings.find(key);
        if (it->second.waiting) std::exchange(it->second.waiting, nullptr)->go = true;
        else m_listings.erase(it);
    }
    m_list_turns.notify_all();
    listed(drive);
    return answer;
}

void FsClient::listed(const std::string& drive) {
    std::optional<ChangedNote> held;
    {
        std::lock_guard lock(m_list_mutex);
        auto it = m_notes_out.find(drive);
        if (it == m_notes_out.end()) return;
        if (it->second) held = std::exchange(it->second, std::nullopt);
        else m_notes_out.erase(it);
    }
    if (held) emit({{"kind", "changed"}, {"deviceId", m_device_id}, {"drive", held->drive}, {"path", held->path}});
}

std::shared_ptr<AnswerSlot> FsClient::register_stream(std::uint32_t id, std::uint64_t limit) {
    auto slot = std::make_shared<AnswerSlot>();
    slot->stream = true;
    slot->limit = limit;
    std::lock_guard lock(m_pending_mutex);
    if (m_closed.load()) slot->ended = true;
    else m_pending[id] = slot;
    return slot;
}

void FsClient::remove_pending(std::uint32_t id) {
    std::lock_guard lock(m_pending_mutex);
    m_pending.erase(id);
}

FsClient::DriveListValue FsClient::drives() const {
    std::lock_guard lock(m_drives_mutex);
    return m_drives;
}

std::optional<FsClient::DriveListValue> FsClient::wait_drives(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_drives_mutex);
    if (!m_drives_changed.wait_for(lock, timeout, [&] { return m_drives.version > seen; })) return std::nullopt;
    return m_drives;
}

void FsClient::emit(const nlohmann::ordered_json& payload) const {
    if (m_emitter) m_emitter("link:drive", payload);
    else ctx::core_emit("link:drive", payload);
}

void FsClient::on_open(const session::ChanContext& context) {
    std::lock_guard lock(m_channel_mutex);
    m_channel = OpenedChannel{context.sink, context.channel, context.link};
}

ChanResult<void> FsClient::on_message(std::span<const std::uint8_t> body, std::uint8_t codec) {
    if (codec != k_fs_codec) return chan_fail(ChanError::text("fs_codec"));
    auto records = fs_decode_all(body);
    if (!records) return std::unexpected(records.error());
    for (auto& record : *records) {
        if (std::holds_alternative<EntriesAns>(record) || std::holds_alternative<DataAns>(record) ||
            std::holds_alternative<OkAns>(record) || std::holds_alternative<ErrorAns>(record)) {
            const auto id = *fs_record_id(record);
            std::shared_ptr<AnswerSlot> slot;
            bool remove = true;
            {
                std::lock_guard lock(m_pending_mutex);
                auto it = m_pending.find(id);
                if (it == m_pending.end()) continue;
                slot = it->second;
                if (slot->stream) {
                    const auto* data = std::get_if<DataAns>(&record);
                    if (data) slot->taken += data->data.size();
                    remove = !data || data->last || slot->taken > slot->limit;
                }
                if (remove) m_pending.erase(it);
                slot->push(std::move(record));
            }
        } else if (const auto* changed = std::get_if<ChangedNote>(&record)) {
            // The open view lists again on a note: while its listing runs, the notes that come are
            // one, the newest, given once a listing of the drive ends. A note of a drive the peer
            // does not list names nothing the page shows.
            bool known = false;
            {
                std::lock_guard lock(m_drives_mutex);
                known = m_drives.list && std::ranges::any_of(*m_drives.list, [&](const RemoteDrive& d) {
                    return d.id == changed->drive;
                });
            }
            if (!known) continue;
            bool now = false;
            {
                std::lock_guard lock(m_list_mutex);
                auto [it, fresh] = m_notes_out.try_emplace(changed->drive);
                if (!fresh) it->second = *changed;
                now = fresh;
            }
            if (now) emit({{"kind", "changed"}, {"deviceId", m_device_id}, {"drive", changed->drive}, {"path", changed->path}});
        } else if (auto* list = std::get_if<DriveListNote>(&record)) {
            auto drives = nlohmann::ordered_json::array();
            for (const auto& d : list->drives) drives.push_back(remote_drive_json(d));
            emit({{"kind", "remote"}, {"deviceId", m_device_id}, {"drives", std::move(drives)}});
            {
                std::lock_guard lock(m_list_mutex);
                std::erase_if(m_notes_out, [&](const auto& n) {
                    return std::ranges::none_of(list->drives, [&](const RemoteDrive& d) { return d.id == n.first; });
                });
            }
            {
                std::lock_guard lock(m_drives_mutex);
                m_drives.list = std::move(list->drives);
                ++m_drives.version;
            }
            m_drives_changed.notify_all();
        } else if (const auto* gone = std::get_if<DriveGoneNote>(&record)) {
            {
                std::lock_guard lock(m_drives_mutex);
                if (m_drives.list) std::erase_if(*m_drives.list, [&](const RemoteDrive& d) { return d.id == gone->drive; });
                ++m_drives.version;
            }
            {
                std::lock_guard lock(m_list_mutex);
                m_notes_out.erase(gone->drive);
            }
            m_drives_changed.notify_all();
            emit({{"kind", "gone"}, {"deviceId", m_device_id}, {"drive", gone->drive}});
        }
    }
    return {};
}

void FsClient::on_close() {
    m_closed.store(true);
    std::map<std::uint32_t, std::shared_ptr<AnswerSlot>> pending;
    {
        std::lock_guard lock(m_pending_mutex);
        pending.swap(m_pending);
    }
    for (auto& [id, slot] : pending) slot->end();
    emit({{"kind", "closed"}, {"deviceId", m_device_id}});
}

FsResult<std::shared_ptr<FsClient>> fs_channel_open(std::int64_t device_id) {
    {
        std::lock_guard lock(g_clients_mutex);
        if (auto it = g_clients.find(device_id); it != g_clients.end() && !it->second->closed()) return it->second;
    }
    const auto hooks = fs_link_hooks();
    if (!hooks.open) return std::unexpected("peer_offline");
    auto client = std::make_shared<FsClient>(device_id, hooks.emitter, hooks.answer_timeout);
    auto opened = hooks.open(device_id, std::make_shared<FsClientHandler>(client));
    if (!opened) return std::unexpected(fs_error_word(opened.error()));
    {
        session::ChanContext context;
        context.sink = opened->sink;
        context.channel = opened->channel;
        context.link = opened->link;
        client->on_open(context);
    }
    std::lock_guard lock(g_clients_mutex);
    g_clients[device_id] = client;
    return client;
}

void fs_client_close(std::int64_t device_id) {
    std::shared_ptr<FsClient> client;
    {
        std::lock_guard lock(g_clients_mutex);
        auto it = g_clients.find(device_id);
        if (it == g_clients.end()) return;
        client = std::move(it->second);
        g_clients.erase(it);
    }
    auto channel = client->channel();
    const auto hooks = fs_link_hooks();
    if (channel && hooks.close) hooks.close(device_id, *channel);
}

void fs_clients_close_all() {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(g_clients_mutex);
        for (const auto& [id, c] : g_clients) ids.push_back(id);
    }
    for (auto id : ids) fs_client_close(id);
}

nlohmann::ordered_json fs_entry_json(const FsEntry& e) {
    return {{"name", e.name}, {"size", e.size}, {"mtime", static_cast<std::int64_t>(e.mtime)}, {"dir", e.dir}};
}

nlohmann::ordered_json remote_drive_json(const RemoteDrive& d) {
    return {{"id", d.id}, {"label", d.label}, {"total", d.total}, {"free", d.free}, {"writable", d.writable}};
}

}  // namespace velorn::core::link::chan::fs
