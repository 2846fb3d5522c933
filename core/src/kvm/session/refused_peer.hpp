#pragma once
// A device whose control request was refused for its key or its grant, as the session record the
// service holds named it: only the record is taken for who asked, never the request signal.

#include <cstdint>
#include <string>

namespace velorn::core::kvm::session {

struct RefusedPeer {
    std::int64_t device_id = 0;  // the record's controllerDeviceId
    std::string key_text;        // its controllerPublicKey as given ("" when absent)
    std::string fingerprint;     // its controllerKeyFingerprint as given ("" when absent)
    std::string code;            // "bad_key", "key_fp_mismatch", "not_granted" or "key_changed"
    bool operator==(const RefusedPeer&) const = default;
};

}  // namespace velorn::core::kvm::session
