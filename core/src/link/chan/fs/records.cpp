#include "core/src/link/chan/fs/records.hpp"

#include <type_traits>

#include "core/src/base/utf8.hpp"

namespace velorn::core::link::chan::fs {

std::string fs_code_word(std::uint8_t code) {
    switch (code) {
        case 1: return "fs_not_found";
        case 2: return "fs_denied";
        case 3: return "fs_read_only";
        case 5: return "fs_escape";
        case 6: return "fs_gone";
        case 7: return "fs_rate";
        default: return "fs_io";
    }
}

namespace {

struct Writer {
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); }
    void u32(std::uint32_t v) { frame::put_u32le(out, v); }
    void u64(std::uint64_t v) {
        for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void text(const std::string& t) {
        const auto n = std::min(t.size(), k_text_max);
        u16(static_cast<std::uint16_t>(n));
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void bytes(std::span<const std::uint8_t> b) {
        u32(static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    void flag(bool f) { out.push_back(f ? 1 : 0); }
};

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool failed = false;
    std::string error = "short";

    std::size_t left() const { return in.size() - at; }
    bool need(std::size_t n) {
        if (failed || left() < n) { failed = true; return false; }
        return true;
    }
    std::uint64_t le(std::size_t n) {
        if (!need(n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
        at += n;
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    bool flag() { return u8() != 0; }
    std::string text() {
        const auto n = static_cast<std::size_t>(le(2));
        if (!need(n)) return {};
        std::string s(reinterpret_cast<const char*>(in.data() + at), n);
        at += n;
        if (!is_utf8(s)) { failed = true; error = "utf8"; }
        return s;
    }
    std::vector<std::uint8_t> bytes() {
        const auto n = static_cast<std::size_t>(le(4));
        if (!need(n)) return {};
        std::vector<std::uint8_t> b(in.begin() + static_cast<std::ptrdiff_t>(at),
                                    in.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return b;
    }
};

template <class T>
ChanResult<FsRecord> done(Reader& r, T value) {
    if (r.failed) return chan_fail(ChanError::proto(r.error));
    return FsRecord{std::move(value)};
}

}  // namespace

LinkRecord fs_encode(const FsRecord& record) {
    Writer w;
    std::uint8_t k = 0;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ListReq>) {
                k = kind::list; w.u32(v.id); w.text(v.drive); w.text(v.path); w.u32(v.cursor);
            } else if constexpr (std::is_same_v<T, StatReq>) {
                k = kind::stat; w.u32(v.id); w.text(v.drive); w.text(v.path);
            } else if constexpr (std::is_same_v<T, ReadReq>) {
                k = kind::read; w.u32(v.id); w.text(v.drive); w.text(v.path); w.u64(v.offset); w.u32(v.length);
            } else if constexpr (std::is_same_v<T, WriteReq>) {
                k = kind::write; w.u32(v.id); w.text(v.drive); w.text(v.path); w.u64(v.offset); w.bytes(v.data);
                w.flag(v.last);
            } else if constexpr (std::is_same_v<T, MkdirReq>) {
                k = kind::mkdir; w.u32(v.id); w.text(v.drive); w.text(v.path);
            } else if constexpr (std::is_same_v<T, RenameReq>) {
                k = kind::rename; w.u32(v.id); w.text(v.drive); w.text(v.from); w.text(v.to);
            } else if constexpr (std::is_same_v<T, DeleteReq>) {
                k = kind::del; w.u32(v.id); w.text(v.drive); w.text(v.path);
            } else if constexpr (std::is_same_v<T, WatchReq>) {
                k = kind::watch; w.u32(v.id); w.text(v.drive); w.text(v.path); w.flag(v.on);
            } else if constexpr (std::is_same_v<T, EjectReq>) {
                k = kind::eject; w.u32(v.id); w.out.insert(w.out.end(), v.drive_bytes.begin(), v.drive_bytes.end());
            } else if constexpr (std::is_same_v<T, EntriesAns>) {
                k = kind::entries; w.u32(v.id); w.u32(static_cast<std::uint32_t>(v.entries.size()));
                for (const auto& e : v.entries) { w.text(e.name); w.u64(e.size); w.u64(e.mtime); w.flag(e.dir); }
                w.u32(v.next);
            } else if constexpr (std::is_same_v<T, DataAns>) {
                k = kind::data; w.u32(v.id); w.u64(v.offset); w.bytes(v.data); w.flag(v.last);
            } else if constexpr (std::is_same_v<T, OkAns>) {
                k = kind::ok; w.u32(v.id);
            } else if constexpr (std::is_same_v<T, ErrorAns>) {
                k = kind::error; w.u32(v.id); w.u8(v.code);
            } else if constexpr (std::is_same_v<T, ChangedNote>) {
                k = kind::changed; w.text(v.drive); w.text(v.path);
            } else if constexpr (std::is_same_v<T, DriveListNote>) {
                k = kind::drive_list; w.u32(static_cast<std::uint32_t>(v.drives.size()));
                for (const auto& d : v.drives) { w.text(d.id); w.text(d.label); w.u64(d.total); w.u64(d.free); w.flag(d.writable); }
            } else if constexpr (std::is_same_v<T, DriveGoneNote>) {
                k = kind::drive_gone; w.text(v.drive);
            } else {
                k = v.record.kind; w.out = v.record.payload;
            }
        },
        record);
    return LinkRecord{k, std::move(w.out)};
}

std::vector<std::uint8_t> fs_encode_all(std::span<const FsRecord> records) {
    std::vector<std::uint8_t> out;
    for (const auto& r : records) frame::link_record_write(fs_encode(r), out);
    return out;
}

ChanResult<FsRecord> fs_decode(const LinkRecord& record) {
    Reader r{record.payload};
    switch (record.kind) {
        case kind::list: { ListReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); v.cursor = r.u32(); return done(r, std::move(v)); }
        case kind::stat: { StatReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); return done(r, std::move(v)); }
        case kind::read: {
            ReadReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); v.offset = r.u64(); v.length = r.u32();
            return done(r, std::move(v));
        }
        case kind::write: {
            WriteReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); v.offset = r.u64(); v.data = r.bytes();
            v.last = r.flag();
            return done(r, std::move(v));
        }
        case kind::mkdir: { MkdirReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); return done(r, std::move(v)); }
        case kind::rename: {
            RenameReq v{}; v.id = r.u32(); v.drive = r.text(); v.from = r.text(); v.to = r.text(); return done(r, std::move(v));
        }
        case kind::del: { DeleteReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); return done(r, std::move(v)); }
        case kind::watch: {
            WatchReq v{}; v.id = r.u32(); v.drive = r.text(); v.path = r.text(); v.on = r.flag(); return done(r, std::move(v));
        }
        case kind::entries: {
            if (record.payload.size() < 8) return chan_fail(ChanError::proto("short"));
            EntriesAns v{}; v.id = r.u32();
            const std::uint32_t count = r.u32();
            if ((record.payload.size() - 8) / 19 < count) return chan_fail(ChanError::proto("count"));
            v.entries.reserve(count);
            for (std::uint32_t i = 0; i < count && !r.failed; ++i) {
                FsEntry e; e.name = r.text(); e.size = r.u64(); e.mtime = r.u64(); e.dir = r.flag();
                v.entries.push_back(std::move(e));
            }
            v.next = r.u32();
            return done(r, std::move(v));
        }
        case kind::data: { DataAns v{}; v.id = r.u32(); v.offset = r.u64(); v.data = r.bytes(); v.last = r.flag(); return done(r, std::move(v)); }
        case kind::ok: { OkAns v{}; v.id = r.u32(); return done(r, v); }
        case kind::error: { ErrorAns v{}; v.id = r.u32(); v.code = r.u8(); return done(r, v); }
        case kind::changed: { ChangedNote v; v.drive = r.text(); v.path = r.text(); return done(r, std::move(v)); }
        case kind::drive_list: {
            DriveListNote v;
            const std::uint32_t count = r.u32();
            if (!r.failed && r.left() / 21 < count) return chan_fail(ChanError::proto("count"));
            for (std::uint32_t i = 0; i < count && !r.failed; ++i) {
                RemoteDrive d; d.id = r.text(); d.label = r.text(); d.total = r.u64(); d.free = r.u64(); d.writable = r.flag();
                v.drives.push_back(std::move(d));
            }
            return done(r, std::move(v));
        }
        case kind::drive_gone: { DriveGoneNote v; v.drive = r.text(); return done(r, std::move(v)); }
        case kind::eject: {
            if (record.payload.size() < 4) return FsRecord{OtherRecord{record}};
            EjectReq v{}; v.id = r.u32();
            v.drive_bytes.assign(reinterpret_cast<const char*>(record.payload.data()) + 4, record.payload.size() - 4);
            return FsRecord{std::move(v)};
        }
        default: return FsRecord{OtherRecord{record}};
    }
}

ChanResult<std::vector<FsRecord>> fs_decode_all(std::span<const std::uint8_t> body) {
    auto records = frame::link_record_read(body);
    if (!records) return std::unexpected(records.error());
    std::vector<FsRecord> out;
    out.reserve(records->size());
    for (const auto& rec : *records) {
        auto one = fs_decode(rec);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

std::optional<std::uint32_t> fs_record_id(const FsRecord& record) {
    return std::visit(
        [](const auto& v) -> std::optional<std::uint32_t> {
            if constexpr (requires { v.id; }) return v.id;
            else return std::nullopt;
        },
        record);
}

bool fs_is_request(const FsRecord& record) { return record.index() <= 8; }

}  // namespace velorn::core::link::chan::fs
