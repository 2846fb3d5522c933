// Records are code, length (u16 for the wide kinds 0x40-0x4F, else u8) and payload; a frame is an
// 8-byte header (seq, ms) and records back to back. Decoding checks every length against the frame
// before reading and skips kinds it does not know.

#include "core/src/kvm/input/codec.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "core/src/base/utf8.hpp"
#include "core/src/link/frame/link_frame.hpp"

namespace velorn::core::kvm::input {
namespace {

bool codec_is_wide(std::uint8_t code) { return (code & 0xF0) == 0x40; }

class CodecWriter {
public:
    explicit CodecWriter(std::vector<std::uint8_t>& out) : m_out(out) {}
    void u8(std::uint8_t v) { m_out.push_back(v); }
    void u16(std::uint16_t v) {
        m_out.push_back(static_cast<std::uint8_t>(v));
        m_out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void bytes(std::span<const std::uint8_t> b) { m_out.insert(m_out.end(), b.begin(), b.end()); }

private:
    std::vector<std::uint8_t>& m_out;
};

// Reads a payload whose length was checked against the kind's minimum before.
class CodecReader {
public:
    explicit CodecReader(std::span<const std::uint8_t> in) : m_in(in) {}
    std::uint8_t u8() { return m_in[m_at++]; }
    std::uint16_t u16() {
        const auto v = static_cast<std::uint16_t>(m_in[m_at] | (m_in[m_at + 1] << 8));
        m_at += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m_in[m_at + i]) << (8 * i);
        m_at += 4;
        return v;
    }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::span<const std::uint8_t> rest() const { return m_in.subspan(m_at); }
    void skip(std::size_t n) { m_at += n; }

private:
    std::span<const std::uint8_t> m_in;
    std::size_t m_at = 0;
};

// The longest prefix of at most `max` bytes that ends on a character boundary and is well formed.
std::string_view codec_text_prefix(std::string_view text, std::size_t max) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t len = 0;
        if (utf8_scalar_at(text, at, len) == k_not_scalar || at + len > max) break;
        at += len;
    }
    return text.substr(0, at);
}

void codec_screen_payload(const std::vector<ScreenRec>& screens, CodecWriter& w) {
    const std::size_t n = std::min(screens.size(), k_max_screens);
    w.u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const ScreenRec& s = screens[i];
        w.u8(s.id);
        w.u16(s.w);
        w.u16(s.h);
        w.i16(s.x);
        w.i16(s.y);
        w.u16(s.scale);
    }
}

void codec_payload(const InputMsg& msg, CodecWriter& w) {
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Rel> || std::is_same_v<T, Wheel>) {
                w.i16(m.dx);
                w.i16(m.dy);
            } else if constexpr (std::is_same_v<T, Abs>) {
                w.u8(m.screen);
                w.u16(m.x);
                w.u16(m.y);
            } else if constexpr (std::is_same_v<T, Button>) {
                w.u8(m.button);
                w.u8(m.down ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Key>) {
                w.u8(m.page);
                w.u16(m.usage);
                w.u8(m.flags);
            } else if constexpr (std::is_same_v<T, Mods>) {
                w.u8(m.mods);
                w.u8(m.locks);
            } else if constexpr (std::is_same_v<T, Enter> || std::is_same_v<T, Leave>) {
                w.u8(m.side);
                w.u16(m.pos);
                if constexpr (std::is_same_v<T, Enter>) {
                    w.u8(m.mods);
                    w.u8(m.locks);
                }
                if (m.point) {
                    w.i32(m.point->x);
                    w.i32(m.point->y);
                }
            } else if constexpr (std::is_same_v<T, ReleaseAll>) {
                w.u8(m.reason);
            } else if constexpr (std::is_same_v<T, Ping>) {
                w.u32(m.value);
            } else if constexpr (std::is_same_v<T, InputState>) {
                w.u8(m.state);
                w.u16(m.extra);
            } else if constexpr (std::is_same_v<T, Screens>) {
                codec_screen_payload(m.screens, w);
            } else if constexpr (std::is_same_v<T, End>) {
                w.u8(m.code);
            } else if constexpr (std::is_same_v<T, TextMsg>) {
                const std::string_view kept = codec_text_prefix(m.text, k_max_text_bytes);
                w.bytes({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
            } else if constexpr (std::is_same_v<T, ClipOffer>) {
                w.u32(m.id);
                w.u32(m.total);
                w.u8(m.kind);
                w.bytes(m.digest);
            } else if constexpr (std::is_same_v<T, ClipChunk>) {
                w.u32(m.id);
                w.u32(m.offset);
                w.bytes(std::span(m.data).first(std::min(m.data.size(), k_max_chunk_bytes)));
            } else if constexpr (std::is_same_v<T, ClipResult>) {
                w.u32(m.id);
                w.u8(m.accepted ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Exits>) {
                const std::size_t n = std::min(m.exits.size(), k_max_exits);
                w.u8(static_cast<std::uint8_t>(n));
                w.u8(static_cast<std::uint8_t>(k_exit_rec_size));
                for (std::size_t i = 0; i < n; ++i) {
                    const ExitRec& e = m.exits[i];
                    w.u8(e.side);
                    for (const std::int32_t v : {e.x, e.y, e.w, e.h, e.start, e.end}) w.i32(v);
                }
            } else if constexpr (std::is_same_v<T, Grants>) {
                w.bytes(std::span(m.bytes).first(std::min(m.bytes.size(), k_max_grants_bytes)));
            } else {
                static_assert(std::is_same_v<T, Unknown>);
            }
        },
        msg);
}

ScreenRec codec_read_screen(CodecReader& r) {
    ScreenRec s;
    s.id = r.u8();
    s.w = r.u16();
    s.h = r.u16();
    s.x = r.i16();
    s.y = r.i16();
    s.scale = r.u16();
    return s;
}

std::unexpected<Error> codec_fail(const char* text) { return fail(text); }

// The minimum payload of the fixed kinds; 0 for kinds checked by their own rules.
std::size_t codec_min_payload(std::uint8_t code) {
    switch (code) {
        case kind::rel: case kind::wheel: case kind::key: case kind::ping: return 4;
        case kind::abs: case kind::enter: case kind::clip_result: return 5;
        case kind::button: case kind::mods: return 2;
        case kind::leave: case kind::input_state: return 3;
        case kind::release_all: case kind::end: return 1;
        case kind::clip_offer: return 17;
        default: return 0;
    }
}

Result<InputMsg> codec_decode_payload(std::uint8_t code, std::span<const std::uint8_t> p) {
    if (p.size() < codec_min_payload(code)) return codec_fail("short");
    CodecReader r(p);
    switch (code) {
        case kind::rel: { Rel m; m.dx = r.i16(); m.dy = r.i16(); return m; }
        case kind::wheel: { Wheel m; m.dx = r.i16(); m.dy = r.i16(); return m; }
        case kind::abs: { Abs m; m.screen = r.u8(); m.x = r.u16(); m.y = r.u16(); return m; }
        case kind::button: { Button m; m.button = r.u8(); m.down = r.u8() != 0; return m; }
        case kind::key: { Key m; m.page = r.u8(); m.usage = r.u16(); m.flags = r.u8(); return m; }
        case kind::mods: { Mods m; m.mods = r.u8(); m.locks = r.u8(); return m; }
        case kind::enter: {
            Enter m;
            m.side = r.u8();
            m.pos = r.u16();
            m.mods = r.u8();
            m.locks = r.u8();
            if (p.size() >= 13) m.point = Point{r.i32(), r.i32()};
            return m;
        }
        case kind::leave: {
            Leave m;
            m.side = r.u8();
            m.pos = r.u16();
            if (p.size() >= 11) m.point = Point{r.i32(), r.i32()};
            return m;
        }
        case kind::release_all: return ReleaseAll{r.u8()};
        case kind::ping: return Ping{r.u32()};
        case kind::input_state: { InputState m; m.state = r.u8(); m.extra = r.u16(); return m; }
        case kind::end: return End{r.u8()};
        case kind::screens: {
            if (p.empty()) return codec_fail("short");
            const std::size_t n = r.u8();
            if (n > k_max_screens) return codec_fail("screens");
            if (p.size() < 1 + n * 11) return codec_fail("short");
            Screens m;
            m.screens.reserve(n);
            for (std::size_t i = 0; i < n; ++i) m.screens.push_back(codec_read_screen(r));
            return m;
        }
        case kind::text: {
            const std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
            if (!is_utf8(text)) return codec_fail("utf8");
            return TextMsg{std::string(text)};
        }
        case kind::clip_offer: {
            ClipOffer m;
            m.id = r.u32();
            m.total = r.u32();
            m.kind = r.u8();
            std::copy_n(r.rest().begin(), 8, m.digest.begin());
            return m;
        }
        case kind::clip_chunk: {
            if (p.size() < 8 || p.size() > 8 + k_max_chunk_bytes) return codec_fail("chunk");
            ClipChunk m;
            m.id = r.u32();
            m.offset = r.u32();
            m.data.assign(r.rest().begin(), r.rest().end());
            return m;
        }
        case kind::clip_result: { ClipResult m; m.id = r.u32(); m.accepted = r.u8() != 0; return m; }
        case kind::exits: {
            if (p.size() < 2) return codec_fail("short");
            const std::size_t n = r.u8();
            const std::size_t size = r.u8();
            if (n > k_max_exits || size < k_exit_rec_size) return codec_fail("exits");
            if (p.size() < 2 + n * size) return codec_fail("short");
            Exits m;
            m.exits.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                ExitRec e;
                e.side = r.u8();
                e.x = r.i32();
                e.y = r.i32();
                e.w = r.i32();
                e.h = r.i32();
                e.start = r.i32();
                e.end = r.i32();
                r.skip(size - k_exit_rec_size);
                m.exits.push_back(e);
            }
            return m;
        }
        case kind::grants:
            if (p.size() > k_max_grants_bytes) return codec_fail("grants");
            return Grants{std::vector<std::uint8_t>(p.begin(), p.end())};
        default: return Unknown{code};
    }
}

// The records of a frame after its header.
Result<std::vector<InputMsg>> codec_decode_records(std::span<const std::uint8_t> records) {
    std::vector<InputMsg> out;
    std::size_t at = 0;
    while (at < records.size()) {
        const std::uint8_t code = records[at];
        const bool wide = codec_is_wide(code);
        const std::size_t head = wide ? 3 : 2;
        if (records.size() - at < head) return codec_fail("short len");
        const std::size_t len = wide ? (records[at + 1] | (records[at + 2] << 8)) : records[at + 1];
        at += head;
        if (records.size() - at < len) return codec_fail("short payload");
        auto msg = codec_decode_payload(code, records.subspan(at, len));
        if (!msg) return std::unexpected(std::move(msg).error());
        out.push_back(std::move(*msg));
        at += len;
    }
    return out;
}

}  // namespace

std::uint8_t input_msg_code(const InputMsg& msg) {
    static constexpr std::uint8_t codes[] = {kind::rel,        kind::abs,         kind::button,    kind::wheel,
                                             kind::key,        kind::mods,        kind::enter,     kind::leave,
                                             kind::release_all, kind::ping,       kind::input_state, kind::screens,
                                             kind::end,        kind::text,        kind::clip_offer, kind::clip_chunk,
                                             kind::clip_result, kind::exits,      kind::grants};
    if (const auto* u = std::get_if<Unknown>(&msg)) return u->code;
    return codes[msg.index()];
}

void input_ev_encode(const InputMsg& msg, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> payload;
    CodecWriter pw(payload);
    codec_payload(msg, pw);
    const std::uint8_t code = input_msg_code(msg);
    CodecWriter w(out);
    w.u8(code);
    if (codec_is_wide(code)) {
        w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(payload.size(), 0xFFFF)));
    } else {
        w.u8(static_cast<std::uint8_t>(payload.size()));
    }
    w.bytes(payload);
}

std::size_t input_ev_encoded_size(const InputMsg& msg) {
    std::vector<std::uint8_t> out;
    input_ev_encode(msg, out);
    return out.size();
}

Result<DecodedFrame> kvm_frame_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < k_frame_header_size) return codec_fail("short header");
    if (bytes.size() > k_frame_max_size) return codec_fail("too large");
    DecodedFrame frame;
    for (int i = 0; i < 8; ++i) frame.header |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    frame.messages = VL_TRY(codec_decode_records(bytes.subspan(k_frame_header_size)));
    return frame;
}

std::vector<std::uint8_t> kvm_frame_encode(std::uint32_t seq, std::uint32_t ms, std::span<const InputMsg> msgs) {
    std::vector<std::uint8_t> out;
    out.reserve(k_frame_header_size + 16 * msgs.size());
    CodecWriter w(out);
    w.u32(seq);
    w.u32(ms);
    for (const InputMsg& m : msgs) input_ev_encode(m, out);
    return out;
}

std::vector<std::vector<InputMsg>> kvm_frame_batches(std::span<const InputMsg> msgs) {
    std::vector<std::vector<InputMsg>> frames;
    std::size_t size = 0;
    for (const InputMsg& m : msgs) {
        const std::size_t n = input_ev_encoded_size(m);
        if (frames.empty() || (!frames.back().empty() && size + n > k_frame_fill_size)) {
            frames.emplace_back();
            size = k_frame_header_size;
        }
        frames.back().push_back(m);
        size += n;
    }
    return frames;
}

std::vector<std::uint8_t> kvm_hello_encode(const InputHello& hello) {
    std::vector<std::uint8_t> out{hello.version, hello.flags};
    input_ev_encode(Screens{hello.screens}, out);
    return out;
}

Result<InputHello> kvm_hello_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return codec_fail("hello");
    const auto records = bytes.subspan(2);
    if (k_frame_header_size + records.size() > k_frame_max_size) return codec_fail("too large");
    const std::vector<InputMsg> msgs = VL_TRY(codec_decode_records(records));
    InputHello hello{bytes[0], bytes[1], {}};
    if (!msgs.empty()) {
        if (const auto* s = std::get_if<Screens>(&msgs.front())) hello.screens = s->screens;
    }
    return hello;
}

std::vector<std::uint8_t> kvm_frame_header(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) {
    return link::frame::frame_build(channel, codec, body);
}

}  // namespace velorn::core::kvm::input
