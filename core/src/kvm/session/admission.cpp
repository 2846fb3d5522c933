#include "core/src/kvm/session/admission.hpp"

#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::session {

std::string kvm_fingerprint_normalize(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

bool kvm_fingerprint_names_key(const ctx::Key32& key, std::string_view presented) {
    const std::string given = kvm_fingerprint_normalize(presented);
    if (given.empty()) return false;
    if (given == kvm_fingerprint_normalize(grants::kvm_key_fingerprint(key))) return true;
    std::string_view trimmed = presented;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
    std::string lower(trimmed);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == sync::sha256_hex(key);
}

InputGrant kvm_input_grant_check(grants::GrantsStore* store, std::int64_t device_id, const ctx::Key32& session_key) {
    auto pinned = grants::grant_peer_key(store, device_id);
    if (!pinned) return {grants::GrantCheck::NotGranted, std::nullopt};
    if (*pinned != session_key) return {grants::GrantCheck::KeyChanged, std::nullopt};
    return {grants::grant_allows(store, device_id, *pinned, grants::GrantFeature::Input), pinned};
}

InputGrant kvm_input_grant_check_text(grants::GrantsStore* store, std::int64_t device_id, std::string_view presented) {
    auto pinned = grants::grant_peer_key(store, device_id);
    if (!pinned) return {grants::GrantCheck::NotGranted, std::nullopt};
    if (!kvm_fingerprint_names_key(*pinned, presented)) return {grants::GrantCheck::KeyChanged, std::nullopt};
    return {grants::grant_allows(store, device_id, *pinned, grants::GrantFeature::Input), pinned};
}

bool kvm_clipboard_permitted(grants::GrantsStore* store, grants::DeviceDirectory& directory, std::int64_t device_id,
                             const std::optional<ctx::Key32>& session_key, bool controlled) {
    if (controlled)
        return session_key && grants::grant_allows(store, device_id, *session_key, grants::GrantFeature::Clipboard) ==
                                  grants::GrantCheck::Allowed;
    return grants::grants_to_me(store, directory, device_id).has(grants::GrantFeature::Clipboard) &&
           grants::usage_flags(store, device_id).clipboard;
}

std::optional<std::string> kvm_input_busy_check(std::optional<StopEntry> stop, std::chrono::steady_clock::time_point now,
                                                std::int64_t self_id, std::int64_t peer_id, int peer_state) {
    if (stop && !stop->cleared) {
        if (stop->at > now || std::chrono::duration_cast<std::chrono::seconds>(now - stop->at).count() < 4)
            return "stopped";
    }
    if (peer_state == 0) return std::nullopt;
    if (peer_state == 1 && self_id >= peer_id) return std::nullopt;
    return "busy";
}

}  // namespace velorn::core::kvm::session
