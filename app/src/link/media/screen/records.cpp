#include "app/src/link/media/screen/records.hpp"

#include <algorithm>

#include "core/src/base/utf8.hpp"

namespace velorn::app::link::media::screen {
namespace {

using core::link::frame::LinkRecord;

void records_put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void records_put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
    records_put_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::uint16_t records_clamp_u16(std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); }

// Reads little-endian fields and texts; a read past the end leaves it failed.
class RecordReader {
  public:
    explicit RecordReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    std::size_t left() const { return m_bytes.size() - m_at; }
    std::uint32_t uint(int bytes) {
        if (!m_ok || left() < static_cast<std::size_t>(bytes)) return m_ok = false, 0;
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint32_t{m_bytes[m_at++]} << (8 * i);
        return v;
    }
    std::string text() {
        const std::size_t n = uint(2);
        if (!m_ok || left() < n) return m_ok = false, std::string();
        std::string s(reinterpret_cast<const char*>(m_bytes.data() + m_at), n);
        m_at += n;
        return s;
    }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

}  // namespace

Result<ScreenOpen> screen_open_read(std::span<const std::uint8_t> p) {
    if (p.size() < 4) return fail("short", "ScreenOpen");
    const std::uint32_t count = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
    std::size_t at = 4;
    if (count > (p.size() - at) / 2) return fail("count", "ScreenOpen");
    ScreenOpen out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (p.size() - at < 2) return fail("short", "ScreenOpen");
        const std::size_t n = p[at] | p[at + 1] << 8;
        at += 2;
        if (p.size() - at < n) return fail("short", "ScreenOpen");
        std::string id(reinterpret_cast<const char*>(p.data() + at), n);
        if (!is_utf8(id)) return fail("utf8", "ScreenOpen");
        out.monitors.push_back(std::move(id));
        at += n;
    }
    if (p.size() - at < 6) return fail("short", "ScreenOpen");
    out.width = static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
    out.height = static_cast<std::uint16_t>(p[at + 2] | p[at + 3] << 8);
    out.fps = p[at + 4];
    out.codecs = p[at + 5];
    return out;
}

Result<ScreenStateRecord> screen_state_read(std::span<const std::uint8_t> payload) {
    RecordReader r(payload);
    ScreenStateRecord out;
    out.monitor = r.text();
    out.code = static_cast<std::uint8_t>(r.uint(1));
    if (!r.ok()) return fail("short", "ScreenState");
    return out;
}

Result<std::vector<map::PeerMonitor>> screen_monitors_read(std::span<const std::uint8_t> payload) {
    RecordReader r(payload);
    const auto count = r.uint(4);
    if (!r.ok()) return fail("short", "ScreenMonitors");
    if (count > r.left() / 9) return fail("count", "ScreenMonitors");
    std::vector<map::PeerMonitor> list;
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        map::PeerMonitor m;
        m.id = r.text();
        m.name = r.text();
        m.w = static_cast<std::uint16_t>(r.uint(2));
        m.h = static_cast<std::uint16_t>(r.uint(2));
        m.primary = r.uint(1) != 0;
        if (!r.ok()) return fail("short", "ScreenMonitors");
        list.push_back(std::move(m));
    }
    return list;
}

LinkRecord screen_open_record(const ScreenOpen& open) {
    LinkRecord r{k_screen_open, {}};
    core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(open.monitors.size()));
    for (const auto& id : open.monitors) records_put_text(r.payload, id);
    records_put_u16(r.payload, open.width);
    records_put_u16(r.payload, open.height);
    r.payload.push_back(open.fps);
    r.payload.push_back(open.codecs);
    return r;
}

LinkRecord screen_state_record(const std::string& monitor, std::uint8_t code) {
    LinkRecord r{k_screen_state, {}};
    records_put_text(r.payload, monitor);
    r.payload.push_back(code);
    return r;
}

LinkRecord screen_monitors_record(const std::vector<platform::screen::CaptureMonitor>& monitors) {
    LinkRecord r{k_screen_monitors, {}};
    core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(monitors.size()));
    for (const auto& m : monitors) {
        records_put_text(r.payload, m.id);
        records_put_text(r.payload, m.name);
        records_put_u16(r.payload, records_clamp_u16(m.w));
        records_put_u16(r.payload, records_clamp_u16(m.h));
        r.payload.push_back(m.primary ? 1 : 0);
    }
    r.payload.push_back(1);
    for (const auto& m : monitors) {
        core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(m.x));
        core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(m.y));
    }
    return r;
}

LinkRecord cap_report_record(const std::string& key, const core::link::caps_registry::Cap& cap) {
    LinkRecord r{k_cap_report, {}};
    records_put_text(r.payload, key);
    std::string json;
    try {
        json = core::link::caps_registry::cap_to_json_value(cap).dump();
    } catch (const std::exception&) {
        json.clear();  // an empty value when the state cannot be written
    }
    core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(json.size()));
    r.payload.insert(r.payload.end(), json.begin(), json.end());
    return r;
}

}  // namespace velorn::app::link::media::screen
