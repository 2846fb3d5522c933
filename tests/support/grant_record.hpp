#pragma once
// A grant record as the grants file holds one: the device, the key it is pinned to, its features.

#include <cstdint>

#include "core/src/grants/records.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::test {

inline core::grants::Grant grant_record(std::int64_t device, const core::grants::Key32& key,
                                        core::grants::FeatureSet features, std::uint64_t version = 1) {
    core::grants::Grant grant;
    grant.grantee = device;
    grant.grantee_pk = core::grants::key_text(key);
    grant.grantee_fp16 = core::grants::key_fp16(key);
    grant.features = features;
    grant.version = version;
    return grant;
}

}  // namespace velorn::test
