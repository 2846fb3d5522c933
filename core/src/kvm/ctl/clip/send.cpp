#include "core/src/kvm/ctl/clip/send.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::ctl::clip {
namespace {
inline constexpr log::Target k_log{"core::kvm"};
}

ClipPlan kvm_clip_plan(const std::optional<std::string>& text, bool concealed, const ClipSendJob& job) {
    ClipPlan plan;
    if (concealed) {
        plan.outcome = "concealed";
        return plan;
    }
    const bool blank = !text || std::all_of(text->begin(), text->end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    if (blank) {
        plan.outcome = "empty";
        return plan;
    }
    if (text->size() > job.limit || text->size() > UINT32_MAX) {
        plan.outcome = "too_large";
        return plan;
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    const auto digest = sync::sha256_digest(bytes);
    if (job.skip_digest && *job.skip_digest == digest) {
        plan.outcome = "unchanged";
        return plan;
    }
    plan.sha_hex = sync::sha256_hex(bytes);
    kvm::input::ClipOffer offer{job.offer_id, static_cast<std::uint32_t>(text->size()), 1, {}};
    std::copy_n(digest.begin(), 8, offer.digest.begin());
    plan.pieces.push_back(offer);
    for (std::size_t off = 0; off < bytes.size(); off += kvm::input::k_max_chunk_bytes) {
        const std::size_t n = std::min(kvm::input::k_max_chunk_bytes, bytes.size() - off);
        plan.pieces.push_back(kvm::input::ClipChunk{
            job.offer_id, static_cast<std::uint32_t>(off),
            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(off + n))});
    }
    return plan;
}

void kvm_clip_send_run(const ClipPlan& plan, const ClipSendJob& job, const ClipSendHooks& hooks) {
    if (plan.outcome == "empty" || plan.outcome == "unchanged") {
        k_log.info("kvm: pano aktarılmadı (boş/değişmedi)");
        return;
    }
    if (!plan.outcome.empty()) {
        if (hooks.emit) hooks.emit({{"direction", "out"}, {"ok", false}, {"reason", plan.outcome}});
        return;
    }
    k_log.info("kvm: pano teklifi gönderiliyor ({} parça)", plan.pieces.size() - 1);
    if (hooks.sent) hooks.sent(job.session_id, plan.sha_hex);
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        if (i >= 2 && hooks.pause && !hooks.pause(k_clip_piece_gap)) return;
        if (!job.plane || !job.plane(PlaneBatch{{plan.pieces[i]}})) return;
    }
}

}  // namespace velorn::core::kvm::ctl::clip
