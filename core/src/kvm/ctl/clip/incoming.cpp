// Incoming clipboard transfers: the peer's offer taken only right after a crossing, its chunks checked one
// by one, and the text handed to the clipboard once whole and verified.

#include "core/src/kvm/ctl/controller.hpp"

#include <cstring>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
namespace in = kvm::input;

}  // namespace

bool KvmController::clipboard_permitted(const std::string& session_id) const {
    const KvmSession* s = find(session_id);
    if (!s || !m_ports.clipboard_permitted) return false;
    return m_ports.clipboard_permitted(s->device_id, s->peer_key, s->controlled);
}

void KvmController::clip_offer_welcome(KvmSession& s) {
    s.entered = true;
    s.entered_changes = m_ports.clipboard_changes ? m_ports.clipboard_changes() : std::nullopt;
}

void KvmController::on_clip_offer(const std::string& session_id, const kvm::input::ClipOffer& offer) {
    const kvm::session::Settings settings = m_shared->settings_copy();
    const std::size_t limit = std::size_t{settings.clip_max_kib} * 1024;
    const bool permitted = clipboard_permitted(session_id);
    KvmSession* s = find(session_id);
    if (!s) return;
    const bool crossed = std::exchange(s->entered, false);
    if (offer.kind == 1 && settings.clipboard && permitted && crossed && offer.total <= limit) {
        ClipIn in;
        in.buffer.reserve(offer.total);
        in.expected = offer.total;
        in.digest = offer.digest;
        in.id = offer.id;
        in.unchanged_since = s->entered_changes;
        s->clip_in = std::move(in);
        return;
    }
    // An offer without a crossing belongs to no switch: the transfer of the last one goes on.
    if (crossed) s->clip_in.reset();
    plane_send(*s, PlaneBatch{{in::ClipResult{offer.id, false}}});
    if (!crossed) {
        if (permitted) {
            k_log.info("kvm: geçişsiz pano teklifi reddedildi");
        } else {
            k_log.info("kvm: pano teklifi reddedildi (Pano izni yok)");
        }
    } else if (!permitted) {
        k_log.info("kvm: pano teklifi reddedildi (Pano izni yok)");
    } else if (settings.clipboard && offer.kind == 1 && offer.total > limit) {
        emit("kvm:clipboard", {{"direction", "in"}, {"ok", false}, {"reason", "too_large"}});
    }
}

void KvmController::on_clip_chunk(const std::string& session_id, kvm::input::ClipChunk& chunk) {
    KvmSession* s = find(session_id);
    if (!s || !s->clip_in || s->clip_in->id != chunk.id) return;
    // The grant and the switch hold for every chunk, not only for the offer: one taken back while the
    // text arrives ends its transfer, and nothing of it reaches the clipboard.
    const bool switched_on = m_shared->settings_copy().clipboard;
    const bool permitted = clipboard_permitted(session_id);
    if (!switched_on || !permitted) {
        const std::uint32_t id = s->clip_in->id;
        s->clip_in.reset();
        plane_send(*s, PlaneBatch{{in::ClipResult{id, false}}});
        if (!permitted) k_log.info("kvm: pano teklifi reddedildi (Pano izni yok)");
        return;
    }
    ClipIn& t = *s->clip_in;
    const std::uint64_t end = std::uint64_t{chunk.offset} + chunk.data.size();
    bool ok = chunk.offset == t.buffer.size() && end <= t.expected;
    if (ok) {
        t.buffer.insert(t.buffer.end(), chunk.data.begin(), chunk.data.end());
        if (t.buffer.size() < t.expected) return;
    }
    ClipIn done = std::move(*s->clip_in);
    s->clip_in.reset();
    std::array<std::uint8_t, 32> digest{};
    if (ok) {
        const std::string_view text(reinterpret_cast<const char*>(done.buffer.data()), done.buffer.size());
        digest = sync::sha256_digest(done.buffer);
        ok = is_utf8(text) && std::memcmp(digest.data(), done.digest.data(), 8) == 0;
    }
    plane_send(*s, PlaneBatch{{in::ClipResult{done.id, ok}}});
    if (!ok) {
        emit("kvm:clipboard", {{"direction", "in"}, {"ok", false}, {"reason", "corrupt"}});
        return;
    }
    k_log.info("kvm: pano alındı ({} bayt, özet doğrulandı)", done.buffer.size());
    s->clip_in_digest = digest;
    if (m_ports.clipboard_apply)
        m_ports.clipboard_apply(std::string(done.buffer.begin(), done.buffer.end()), done.unchanged_since);
}

}  // namespace velorn::core::kvm::ctl
