#include "core/src/link/chan/files/files_records.hpp"

#include <algorithm>
#include <type_traits>

#include "core/src/base/utf8.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace velorn::core::link::chan::files {

namespace {

struct W {
    std::vector<std::uint8_t> out;
    void le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void text(const std::string& t) {
        const auto n = std::min<std::size_t>(t.size(), 65'535);
        le(n, 2);
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void raw(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

struct R {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool bad = false;
    std::string why = "short";
    std::uint64_t le(int n) {
        if (bad || in.size() - at < static_cast<std::size_t>(n)) { bad = true; return 0; }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
        at += static_cast<std::size_t>(n);
        return v;
    }
    std::string text() {
        const auto n = static_cast<std::size_t>(le(2));
        if (bad || in.size() - at < n) { bad = true; return {}; }
        std::string s(reinterpret_cast<const char*>(in.data() + at), n);
        at += n;
        if (!is_utf8(s)) { bad = true; why = "utf8"; }
        return s;
    }
    std::vector<std::uint8_t> rest() {
        std::vector<std::uint8_t> v(in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
        at = in.size();
        return v;
    }
};

}  // namespace

std::vector<std::uint8_t> files_encode(const FilesRecord& record) {
    W w;
    std::uint8_t k = 0;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Offer>) {
                k = kind::offer;
                w.le(v.offer_id, 4); w.le(v.set, 4); w.le(v.entries.size(), 4);
                for (const auto& e : v.entries) {
                    w.le(e.id, 4); w.le(e.parent, 4); w.le(e.dir ? 1 : 0, 1); w.le(e.size, 8);
                    w.le(static_cast<std::uint64_t>(e.mtime), 8); w.text(e.name); w.raw(e.hash);
                }
            } else if constexpr (std::is_same_v<T, Accept>) {
                k = kind::accept; w.le(v.offer_id, 4);
            } else if constexpr (std::is_same_v<T, Chunk>) {
                k = kind::chunk; w.le(v.offer_id, 4); w.le(v.entry, 4); w.le(v.offset, 8); w.raw(v.data);
            } else if constexpr (std::is_same_v<T, FileEnd>) {
                k = kind::file_end; w.le(v.offer_id, 4); w.le(v.entry, 4);
            } else if constexpr (std::is_same_v<T, Cancel>) {
                k = kind::cancel; w.le(v.offer_id, 4); w.text(v.reason);
            } else if constexpr (std::is_same_v<T, Finished>) {
                k = kind::finished; w.le(v.offer_id, 4);
            } else if constexpr (std::is_same_v<T, RangeReq>) {
                k = kind::range_req; w.le(v.offer_id, 4); w.le(v.req, 4); w.le(v.entry, 4); w.le(v.offset, 8);
                w.le(v.length, 4);
            } else {
                k = kind::range_data; w.le(v.offer_id, 4); w.le(v.req, 4); w.text(v.error); w.raw(v.data);
            }
        },
        record);
    std::vector<std::uint8_t> out;
    frame::link_record_write(frame::LinkRecord{k, std::move(w.out)}, out);
    return out;
}

ChanResult<std::vector<FilesRecord>> files_decode(std::span<const std::uint8_t> body) {
    auto records = frame::link_record_read(body);
    if (!records) return std::unexpected(records.error());
    std::vector<FilesRecord> out;
    for (const auto& rec : *records) {
        R r{rec.payload};
        switch (rec.kind) {
            case kind::offer: {
                Offer o{};
                o.offer_id = static_cast<std::uint32_t>(r.le(4));
                o.set = static_cast<std::uint32_t>(r.le(4));
                const auto count = r.le(4);
                if (count > k_max_entries || (!r.bad && (rec.payload.size() - r.at) / 59 < count))
                    return chan_fail(ChanError::proto("count"));
                for (std::uint64_t i = 0; i < count && !r.bad; ++i) {
                    OfferEntry e;
                    e.id = static_cast<std::uint32_t>(r.le(4));
                    e.parent = static_cast<std::uint32_t>(r.le(4));
                    e.dir = r.le(1) != 0;
                    e.size = r.le(8);
                    e.mtime = static_cast<std::int64_t>(r.le(8));
                    e.name = r.text();
                    for (auto& b : e.hash) b = static_cast<std::uint8_t>(r.le(1));
                    o.entries.push_back(std::move(e));
                }
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(std::move(o));
                break;
            }
            case kind::accept: {
                Accept a{static_cast<std::uint32_t>(r.le(4))};
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(a);
                break;
            }
            case kind::chunk: {
                Chunk c{};
                c.offer_id = static_cast<std::uint32_t>(r.le(4));
                c.entry = static_cast<std::uint32_t>(r.le(4));
                c.offset = r.le(8);
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                c.data = r.rest();
                out.emplace_back(std::move(c));
                break;
            }
            case kind::file_end: {
                FileEnd f{static_cast<std::uint32_t>(r.le(4)), 0};
                f.entry = static_cast<std::uint32_t>(r.le(4));
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(f);
                break;
            }
            case kind::cancel: {
                Cancel c{static_cast<std::uint32_t>(r.le(4)), {}};
                c.reason = r.text();
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(std::move(c));
                break;
            }
            case kind::finished: {
                Finished f{static_cast<std::uint32_t>(r.le(4))};
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(f);
                break;
            }
            case kind::range_req: {
                RangeReq q{};
                q.offer_id = static_cast<std::uint32_t>(r.le(4));
                q.req = static_cast<std::uint32_t>(r.le(4));
                q.entry = static_cast<std::uint32_t>(r.le(4));
                q.offset = r.le(8);
                q.length = static_cast<std::uint32_t>(r.le(4));
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                out.emplace_back(q);
                break;
            }
            case kind::range_data: {
                RangeData d{};
                d.offer_id = static_cast<std::uint32_t>(r.le(4));
                d.req = static_cast<std::uint32_t>(r.le(4));
                d.error = r.text();
                if (r.bad) return chan_fail(ChanError::proto(r.why));
                d.data = r.rest();
                out.emplace_back(std::move(d));
                break;
            }
            default: break;
        }
    }
    return out;
}

}  // namespace velorn::core::link::chan::files
