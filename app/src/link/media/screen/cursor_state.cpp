#include "app/src/link/media/screen/cursor_state.hpp"

#include <algorithm>
#include <map>

#include "app/src/link/media/screen/cursor_fit.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::screen {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::screen::cursor"};

constexpr std::chrono::milliseconds k_move_gap{8};
constexpr std::chrono::seconds k_shape_refresh{3};
constexpr std::size_t k_sent_serials = 32;
constexpr std::uint8_t k_record_codec = 1;

std::mutex g_registry_mutex;
std::map<std::int64_t, std::weak_ptr<CursorState>> g_registry;

}  // namespace

std::uint64_t CursorState::set_monitors(std::vector<std::string> ids) {
    std::lock_guard lock(m_mutex);
    set_monitors_locked(std::move(ids));
    return ++m_monitors_turn;
}

void CursorState::monitors_gone(std::uint64_t turn) {
    std::lock_guard lock(m_mutex);
    if (turn == m_monitors_turn) set_monitors_locked({});
}

void CursorState::set_monitors_locked(std::vector<std::string> ids) {
    if (ids != m_monitors) {
        // The viewer's monitor numbers change with the list: a pointer it was shown is hidden under the
        // old ones, and nothing is known to it under the new ones.
        if (m_last.state == PosState::Visible && m_sender)
            record_send_locked(cursor_pos_record({m_last.monitor, m_last.x, m_last.y, 0, m_last.serial}), true);
        m_monitors = std::move(ids);
        m_last.state = PosState::Unsent;
    }
    resync_locked();
}

std::uint64_t CursorState::set_sender(std::optional<CursorSender> sender) {
    std::lock_guard lock(m_mutex);
    m_sender = std::move(sender);
    m_sent_serials.clear();  // a new channel knows no images
    m_last_shape_sent_at.reset();
    if (m_sender) resync_locked();
    return ++m_sender_turn;
}

void CursorState::sender_gone(std::uint64_t turn) {
    std::lock_guard lock(m_mutex);
    if (turn != m_sender_turn) return;
    m_sender.reset();
    m_sent_serials.clear();
    m_last_shape_sent_at.reset();
}

void CursorState::shape_update(const platform::screen::CursorImage& image) {
    auto shape = cursor_shape_fit(image);
    if (!shape) return;
    std::lock_guard lock(m_mutex);
    const bool changed = !m_shape || m_shape->serial != shape->serial;
    m_shape = std::move(*shape);
    if (!m_sender) return;
    const bool known = std::find(m_sent_serials.begin(), m_sent_serials.end(), m_shape->serial) != m_sent_serials.end();
    if ((changed && !known) || shape_due_locked()) send_shape_locked(*m_shape);
}

void CursorState::position_update(const platform::screen::CaptureMonitor& monitor, std::int32_t x, std::int32_t y,
                                  bool visible, std::uint32_t serial) {
    std::lock_guard lock(m_mutex);
    // A capture that has read no image yet (its first read failed) names none: the display has one
    // pointer, whose newest image another capture may have read. A position naming an image the viewer
    // never got is drawn nowhere.
    if (serial == 0 && m_shape) serial = m_shape->serial;
    const auto it = std::find(m_monitors.begin(), m_monitors.end(), monitor.id);
    const bool listed = it != m_monitors.end() && it - m_monitors.begin() <= 0xff;
    const auto index = static_cast<std::uint8_t>(listed ? it - m_monitors.begin() : 0);
    if (visible) {
        if (auto scaled = listed ? cursor_position_scale(x, y, monitor) : std::nullopt) {
            send_position_locked(index, scaled->first, scaled->second, true, serial);
        } else if (m_last.state == PosState::Visible) {
            send_position_locked(m_last.monitor, m_last.x, m_last.y, false, m_last.serial);
        }
        return;
    }
    // A capture hides the pointer only on its own monitor.
    if (listed && m_last.monitor == index && m_last.state == PosState::Visible)
        send_position_locked(index, m_last.x, m_last.y, false, m_last.serial);
}

void CursorState::send_position(std::uint8_t monitor, std::uint16_t x, std::uint16_t y, bool visible,
                                std::uint32_t serial) {
    std::lock_guard lock(m_mutex);
    send_position_locked(monitor, x, y, visible, serial);
}

void CursorState::send_position_locked(std::uint8_t monitor, std::uint16_t x, std::uint16_t y, bool visible,
                                       std::uint32_t serial) {
    const auto state = visible ? PosState::Visible : PosState::Hidden;
    const bool known = m_last.state != PosState::Unsent;
    if (known && monitor == m_last.monitor && x == m_last.x && y == m_last.y && state == m_last.state &&
        serial == m_last.serial)
        return;
    if (m_last.state == PosState::Visible && monitor != m_last.monitor && m_sender)
        record_send_locked(cursor_pos_record({m_last.monitor, m_last.x, m_last.y, 0, m_last.serial}), true);
    const auto now = m_clock.now();
    const bool plain_move = known && monitor == m_last.monitor && state == m_last.state && serial == m_last.serial;
    if (plain_move && m_last_pos_sent_at && now - *m_last_pos_sent_at < k_move_gap) {
        m_last = {x, y, state, monitor, serial};
        return;
    }
    m_last = {x, y, state, monitor, serial};
    m_last_pos_sent_at = now;
    if (m_sender) record_send_locked(cursor_pos_record({monitor, x, y, static_cast<std::uint8_t>(visible), serial}), !plain_move);
    if (m_shape && m_shape->serial == serial && m_last_shape_sent_at && shape_due_locked() && m_sender)
        send_shape_locked(*m_shape);
}

void CursorState::resync() {
    std::lock_guard lock(m_mutex);
    resync_locked();
}

void CursorState::resync_locked() {
    if (!m_sender) return;
    if (m_shape) send_shape_locked(*m_shape);
    if (m_last.state != PosState::Unsent)
        record_send_locked(cursor_pos_record({m_last.monitor, m_last.x, m_last.y, static_cast<std::uint8_t>(m_last.state),
                                              m_last.serial}),
                           true);
}

void CursorState::send_shape_locked(const CursorShape& shape) {
    record_send_locked(cursor_shape_record(shape), true);
    std::erase(m_sent_serials, shape.serial);
    m_sent_serials.push_back(shape.serial);
    while (m_sent_serials.size() > k_sent_serials) m_sent_serials.pop_front();
    m_last_shape_sent_at = m_clock.now();
}

bool CursorState::shape_due_locked() const {
    return !m_last_shape_sent_at || m_clock.now() - *m_last_shape_sent_at >= k_shape_refresh;
}

void CursorState::record_send_locked(const core::link::frame::LinkRecord& record, bool reliable) {
    std::vector<std::uint8_t> bytes;
    core::link::frame::link_record_write(record, bytes);
    auto sent = m_sender->send(m_sender->channel, k_record_codec, std::move(bytes), reliable);
    if (!sent) k_log.debug("link cursor: gönderilemedi: {}", sent.error().text());
}

std::vector<std::string> CursorState::monitors() const {
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

std::shared_ptr<CursorState> cursor_state_for(std::int64_t device_id) {
    std::lock_guard lock(g_registry_mutex);
    std::erase_if(g_registry, [](const auto& entry) { return entry.second.expired(); });
    if (auto live = g_registry[device_id].lock()) return live;
    auto state = std::make_shared<CursorState>();
    g_registry[device_id] = state;
    return state;
}

std::shared_ptr<CursorState> cursor_state_find(std::int64_t device_id) {
    std::lock_guard lock(g_registry_mutex);
    const auto it = g_registry.find(device_id);
    return it == g_registry.end() ? nullptr : it->second.lock();
}

}  // namespace velorn::app::link::media::screen
