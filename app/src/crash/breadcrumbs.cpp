#include "app/src/crash/breadcrumbs.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "app/src/crash/time.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::crash {
namespace {

nlohmann::ordered_json crumb_json(const Breadcrumb& b) {
    nlohmann::ordered_json o;
    o["t"] = b.t;
    o["cat"] = b.cat;
    o["msg"] = b.msg;
    return o;
}

std::string compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

static_assert(std::atomic<std::thread::id>::is_always_lock_free, "read by the fault handler");

// m_mutex taken, with its owner noted for as long as it is held.
class Breadcrumbs::Held {
  public:
    explicit Held(const Breadcrumbs& b) : m_b(b) {
        m_b.m_mutex.lock();
        m_b.m_owner.store(std::this_thread::get_id());
    }
    Held(const Breadcrumbs& b, std::adopt_lock_t) : m_b(b) { m_b.m_owner.store(std::this_thread::get_id()); }
    ~Held() {
        m_b.m_owner.store(std::thread::id());
        m_b.m_mutex.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    const Breadcrumbs& m_b;
};

bool Breadcrumbs::held_here() const { return m_owner.load() == std::this_thread::get_id(); }

Breadcrumbs::Breadcrumbs() : m_snapshot(new char[k_breadcrumb_snapshot_bytes]) {
    std::memcpy(m_snapshot.get(), "[]", 2);
    m_snapshot_len = 2;
}

void Breadcrumbs::add(std::string cat, std::string msg, std::uint64_t unix_ms) {
    Breadcrumb b{format_utc_millis(unix_ms), cut_chars(cat, k_breadcrumb_msg_chars), cut_chars(msg, k_breadcrumb_msg_chars)};
    const Held held(*this);
    m_ring.push_back(std::move(b));
    while (m_ring.size() > k_breadcrumb_limit) m_ring.pop_front();
    render_snapshot();
}

nlohmann::ordered_json Breadcrumbs::list() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& b : m_ring) out.push_back(crumb_json(b));
    return out;
}

nlohmann::ordered_json Breadcrumbs::copy() const {
    const Held held(*this);
    return list();
}

std::optional<nlohmann::ordered_json> Breadcrumbs::try_copy(std::chrono::milliseconds bound) const {
    if (held_here() || !m_mutex.try_lock_for(bound)) return std::nullopt;
    const Held held(*this, std::adopt_lock);
    return list();
}

void Breadcrumbs::render_snapshot() {
    // The newest entries that fit, oldest first.
    std::size_t first = 0;
    std::string text;
    for (; first <= m_ring.size(); ++first) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (std::size_t i = first; i < m_ring.size(); ++i) list.push_back(crumb_json(m_ring[i]));
        text = compact(list);
        if (text.size() <= k_breadcrumb_snapshot_bytes) break;
    }
    std::memcpy(m_snapshot.get(), text.data(), text.size());
    m_snapshot_len = text.size();
}

std::size_t Breadcrumbs::try_copy_json(char* out, std::size_t cap) const {
    if (!held_here() && m_mutex.try_lock()) {
        const std::size_t n = m_snapshot_len;
        const bool fits = n <= cap;
        if (fits) std::memcpy(out, m_snapshot.get(), n);
        m_mutex.unlock();
        if (fits) return n;
    }
    if (cap < 2) return 0;
    out[0] = '[';
    out[1] = ']';
    return 2;
}

}  // namespace velorn::app::crash
