#include "app/src/ext/background/types.hpp"

#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::qjs"};

}  // namespace

void BgReplySlot::complete(BgReply reply) {
    std::function<void(BgReply)> done;
    {
        std::lock_guard lock(m_mutex);
        done.swap(m_done);
    }
    if (done) done(std::move(reply));
}

void BgReplySlot::drop() { complete(bridge_fail("dependency_unavailable", "Kopyanın arka planı durdu")); }

void BgReplySlot::expire() { complete(bridge_fail("timeout", "Bağımlılık 60 sn içinde yanıt vermedi")); }

BgInbox::Sent BgInbox::send(BgMessage message) {
    std::lock_guard lock(m_mutex);
    if (m_reader_gone || m_writers_gone) return Sent::Closed;
    if (auto* e = std::get_if<BgEvent>(&message)) {
        const std::size_t bytes = e->name.size() + e->payload_json.size();
        if (m_events >= k_bg_inbox_events_max || m_event_bytes + bytes > k_bg_inbox_bytes_max) {
            if (!m_dropping) {
                k_log.warn("[ext {}] arka plan kuyruğu dolu; yeni olaylar atılıyor", m_ext_id);
                m_dropping = true;
            }
            return Sent::Dropped;
        }
        ++m_events;
        m_event_bytes += bytes;
    } else if (auto* inv = std::get_if<BgInvoke>(&message)) {
        const std::size_t bytes = inv->name.size() + inv->args_json.size();
        if (m_invoke_bytes > 0 && m_invoke_bytes + bytes > k_bg_inbox_invoke_bytes_max) return Sent::Dropped;
        m_invoke_bytes += bytes;
    } else if (std::holds_alternative<BgStop>(message)) {
        m_stop_queued = true;
    }
    m_queue.push_back(std::move(message));
    if (m_waker) m_waker();
    return Sent::Queued;
}

void BgInbox::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
    if (m_waker && (!m_queue.empty() || m_writers_gone)) m_waker();
}

std::optional<BgMessage> BgInbox::take() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) return std::nullopt;
    BgMessage m = std::move(m_queue.front());
    m_queue.pop_front();
    if (auto* e = std::get_if<BgEvent>(&m)) {
        --m_events;
        m_event_bytes -= e->name.size() + e->payload_json.size();
        // The host caught up: the next burst past the bound warns again.
        if (m_events < k_bg_inbox_events_max / 2) m_dropping = false;
    } else if (auto* inv = std::get_if<BgInvoke>(&m)) {
        m_invoke_bytes -= inv->name.size() + inv->args_json.size();
    }
    return m;
}

bool BgInbox::stop_pending() {
    std::lock_guard lock(m_mutex);
    return m_stop_queued || m_writers_gone;
}

bool BgInbox::closed_and_empty() {
    std::lock_guard lock(m_mutex);
    return m_writers_gone && m_queue.empty();
}

void BgInbox::close_reader() {
    std::deque<BgMessage> left;
    {
        std::lock_guard lock(m_mutex);
        m_reader_gone = true;
        m_waker = nullptr;
        left.swap(m_queue);
        m_events = 0;
        m_event_bytes = 0;
        m_invoke_bytes = 0;
    }
    // Their callers learn at once that nobody will answer.
    for (auto& m : left)
        if (auto* inv = std::get_if<BgInvoke>(&m)) inv->reply->drop();
}

void BgInbox::close_writers() {
    std::lock_guard lock(m_mutex);
    m_writers_gone = true;
    if (m_waker) m_waker();
}

}  // namespace velorn::app::ext
