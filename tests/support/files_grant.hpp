#pragma once
// The Files grant a test's peer needs before this device takes its file offers: given in the process's
// grants store (set, empty, when none is), pinned to the key the peer's session proves, and taken back.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/src/grants/records.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/grant_record.hpp"

namespace velorn::test {

inline std::shared_ptr<core::grants::GrantsStore> process_grants_store(const std::filesystem::path& folder) {
    namespace g = core::grants;
    g::grants_store_set(std::make_shared<g::GrantsStore>(folder, g::GrantsFile{}, g::UsageMap{}));
    return g::grants_store();
}

// Replaces the device's grant with one of `features`, pinned to `key`.
inline void set_grant(const std::filesystem::path& folder, std::int64_t device, const core::grants::Key32& key,
                      core::grants::FeatureSet features) {
    namespace g = core::grants;
    const g::Grant grant = grant_record(device, key, features);
    process_grants_store(folder)->with_grants([&](g::GrantsFile& file) {
        std::erase_if(file.mine, [&](const g::Grant& r) { return r.grantee == device; });
        file.mine.push_back(grant);
    });
}

// The key a test's device proves on its sessions (each of its bytes 0x40 + the device's id).
inline core::grants::Key32 device_key(std::int64_t device) {
    core::grants::Key32 key{};
    key.fill(static_cast<std::uint8_t>(0x40 + device));
    return key;
}

// A session with the device, proving device_key(device).
inline std::shared_ptr<FakeLink> proving_link(std::int64_t device) {
    auto link = std::make_shared<FakeLink>(core::link::session::PeerRecord{"H", "linux", "", device});
    link->set_authenticated_key(device_key(device));
    return link;
}

inline void grant_files(const std::filesystem::path& folder, std::int64_t device, const core::grants::Key32& key) {
    set_grant(folder, device, key, {core::grants::GrantFeature::Files});
}

// Takes the device's grant back: none is left.
inline void take_back_grant(std::int64_t device) {
    namespace g = core::grants;
    if (auto store = g::grants_store())
        store->with_grants([&](g::GrantsFile& file) {
            std::erase_if(file.mine, [&](const g::Grant& r) { return r.grantee == device; });
        });
}

}  // namespace velorn::test
