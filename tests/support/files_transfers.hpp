#pragma once
// What the file channel's transfers leave for a test to see: the records' events it emitted, and the
// hidden parts of files still arriving in a download folder.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/channel_pair.hpp"

namespace velorn::test {

// The last event of the transfer record (`dir`, `offer`) once its state is one of `states`; a failure
// of the case (and an empty event) when none comes.
inline nlohmann::json wait_transfer_state(EventLog& events, const std::string& dir, std::uint32_t offer,
                                          const std::set<std::string>& states) {
    nlohmann::json last;
    EXPECT_TRUE(events.wait([&](const std::vector<nlohmann::json>& es) {
        for (const auto& e : es)
            if (e["dir"] == dir && e["offerId"] == offer && states.contains(e["state"].get<std::string>())) {
                last = e;
                return true;
            }
        return false;
    })) << dir << " " << offer;
    return last;
}

// The hidden parts (".part") anywhere below `folder`.
inline std::vector<std::filesystem::path> parts_below(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
    return out;
}

}  // namespace velorn::test
