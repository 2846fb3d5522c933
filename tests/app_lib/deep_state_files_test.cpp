// Files of this device's stores that nest deeper than the JSON reader allows are read as those stores
// read a broken file, and the store reads a good file again afterwards.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/src/crash/store.hpp"
#include "app/src/lib/service_address.hpp"
#include "core/src/link/settings/link_settings.hpp"
#include "core/src/ssh/known_hosts.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace deep_state_files_test {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Store {
    const char* name;
    // The store's file with `extra` as the value of one more member.
    std::function<std::string(const std::string& extra)> text;
    // Writes `text` where the store keeps its file under `folder`, then says what the store read.
    std::function<std::string(const fs::path& folder, const std::string& text)> read;
};

TEST(DeepStateFiles, ReadAsTheStoreReadsABrokenFile) {
    const std::vector<Store> stores = {
        {"ssh known hosts (state)",
         [](const std::string& extra) {
             return R"({"a.example:22":"ssh-ed25519 AAAA","b.example:22":)" + extra + "}";
         },
         [](const fs::path& folder, const std::string& text) {
             write(folder / "known_hosts.json", text);
             const auto r = core::ssh::ssh_known_hosts_read(folder / "known_hosts.json");
             std::vector<std::string> hosts;
             for (const auto& [host, key] : r.hosts) hosts.push_back(host);
             return fmt::format("hosts={} odd={} unreadable={}", hosts, r.unreadable_members, r.unreadable);
         }},
        {"pending crash reports (spool)",
         [](const std::string& extra) { return R"({"kind":"crash","extra":)" + extra + "}"; },
         [](const fs::path& folder, const std::string& text) {
             app::crash::CrashStore store(folder);
             write(store.pending_dir() / "kept.json", R"({"kind":"crash"})");
             write(store.pending_dir() / "read.json", text);
             std::vector<std::string> ids;
             for (const auto& report : store.list_pending_reports())
                 ids.push_back(report.id + report.report.dump());
             std::sort(ids.begin(), ids.end());
             return fmt::format("{}", ids);
         }},
        {"settings.json (settings)",
         [](const std::string& extra) {
             return R"({"serviceUrl":"https://svc.example","extra":)" + extra + "}";
         },
         [](const fs::path& folder, const std::string& text) {
             write(folder / "settings.json", text);
             return app::lib::stored_service_url(folder).value_or("(none)");
         }},
        {"link.json (settings)",
         [](const std::string& extra) { return R"({"lockSecureOnView":false,"extra":)" + extra + "}"; },
         [](const fs::path& folder, const std::string& text) {
             write(folder / core::link::settings::k_link_settings_file, text);
             return fmt::format("{}", core::link::settings::read_link_settings(folder).lock_secure_on_view);
         }},
    };
    // Valid JSON, a few hundred kilobytes, whose value would overflow the stack once copied or written.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    for (const auto& store : stores) {
        SCOPED_TRACE(store.name);
        TempDir dir;
        const std::string good = store.read(dir.path(), store.text("[[1]]"));
        const std::string broken = store.read(dir.path(), store.text("[1,"));
        EXPECT_NE(good, broken);
        EXPECT_EQ(store.read(dir.path(), store.text(deep)), broken);
        EXPECT_EQ(store.read(dir.path(), store.text("[[1]]")), good);
    }
}

}  // namespace deep_state_files_test
}  // namespace velorn::test
