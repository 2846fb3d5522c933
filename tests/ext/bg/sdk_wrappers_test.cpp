#include <gtest/gtest.h>

#include "tests/ext/bg/bg_fixture.hpp"

namespace velorn::test_ext_bg {
namespace sdk_wrappers_test {

// The SDK's wrappers as a background script meets them: their own checks refuse before anything is
// sent, page-only wrappers refuse in a background, and the rest shape the bridge's arguments.
TEST_F(BgTest, SdkWrappersCheckBeforeTheyCall) {
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "realtime/join"}, {"method", "POST"}, {"status", 200},
                                     {"body", R"({"roomId":"r1"})"}}.dump()));
    const std::string script = R"js(
import "velorn:sdk";
const code = async (p) => { try { await p; return "ok"; } catch (e) { return e.code + ": " + e.message; } };
const big = "x".repeat(16385);
console.log("c1", await code(velorn.realtime.send("r", big)));
console.log("c2", await code(velorn.realtime.send("r", 1)));
console.log("c3", await code(velorn.servers.join("s1", "")));
console.log("c4", await code(velorn.servers.send({ serverId: "s1" }, big)));
console.log("c5", await code(velorn.storage.set("k", 1)));
console.log("c6", await code(velorn.storage.set("k", 1, { version: "3" })));
console.log("c7", await code(velorn.realtime.setState("r", 1, {})));
console.log("c8", await code(velorn.programs.call("Read")));
console.log("c9", await code(velorn.assistant.ask("   ")));
console.log("c10", await code(velorn.shortcuts.register("Ctrl+Shift+K")));
console.log("c11", await code(velorn.servers.create()));
console.log("c12", await code(velorn.location.get()));
console.log("c13", await velorn.wakeLock.release());
console.log("c14", JSON.stringify(await velorn.realtime.join(" ab12 ")));
const set = await velorn.storage.set("k", { n: 1 }, { version: 0 });
const updated = await velorn.storage.update("k", (v) => ({ n: v.n + 1 }));
const unchanged = await velorn.storage.update("k", () => undefined);
console.log("c15", set.version, JSON.stringify(updated), JSON.stringify(unchanged));
try { velorn.serial.write("d", {}); } catch (e) { console.log("c16", e.code); }
console.log("done");
)js";
    install({{.id = "acme.b-sdk",
              .script = script,
              .permissions = OJson::array({{{"reason", {{"tr", "Gerekli"}}}, {"velorn.realtime", true}}}),
              .grants = OJson{{"velorn.realtime", true}}}});
    const std::string p = "[ext acme.b-sdk] ";
    ASSERT_TRUE(wait_log(p + "done")) << test::logged_text();
    const std::string log = test::logged_text();
    for (const std::string line : {
             "c1 message_too_large: Mesaj en çok 16 KB",
             "c2 ui_only: realtime.send yalnız arayüzden",
             "c3 ui_only: servers.join yalnız arayüzden",
             "c4 message_too_large: Mesaj en çok 16 KB",
             "c5 if_version_required: storage.set: { version } gerekli (yeni kayıt için 0)",
             "c6 if_version_required: storage.set: { version } gerekli (yeni kayıt için 0)",
             "c7 if_version_required: setState: { ifVersion } gerekli (okunan stateVersion)",
             "c8 method_not_allowed: yöntem adı geçersiz: Read",
             "c9 bad_prompt: prompt 1–20000 karakter",
             "c10 bad_request: shortcuts.register: işlev gerekli",
             "c11 bad_name: Ad 1–60 karakter",
             "c12 ui_only: location.get yalnız arayüzden",
             "c13 null",
             R"(c14 {"roomId":"r1"})",
             R"(c15 1 {"value":{"n":2},"version":2} {"value":{"n":2},"version":2})",
             "c16 bad_request",
         })
        EXPECT_EQ(test::count_in(log, p + line + "\n"), 1u) << line;
    // What reached the service: the join code trimmed and in upper case, and no hub connection from a
    // background.
    const auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
    std::vector<std::string> joins;
    for (const auto& c : calls)
        if (c["path"] == "realtime/join") joins.push_back(c["body"].get<std::string>());
    EXPECT_EQ(joins, std::vector<std::string>{R"({"code":"AB12"})"});
    EXPECT_TRUE(nlohmann::json::parse(service().call("GET", "/__test/ext/hub/connections")->body).empty());
}

}  // namespace sdk_wrappers_test
}  // namespace velorn::test_ext_bg
