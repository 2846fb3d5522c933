// The one JSON text of a capability state: member order, nothing omitted, string escaping.

#include <gtest/gtest.h>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::test::cap_json_test {

namespace cr = core::link::caps_registry;

std::string text(const cr::Cap& cap) {
    std::vector<std::uint8_t> out{'>'};
    cr::cap_to_json_core(cap, out);
    return std::string(out.begin() + 1, out.end());
}

TEST(CapJson, EveryStateInItsOneForm) {
    struct Case {
        cr::Cap cap;
        std::string json;
    };
    const std::vector<Case> cases = {
        {cr::CapSupported{}, R"({"state":"supported","detail":{}})"},
        {cr::CapSupported{{{"b", "1"}, {"a", "2"}, {"ab", "3"}}}, R"({"state":"supported","detail":{"a":"2","ab":"3","b":"1"}})"},
        {cr::CapUnsupported{{"not_in_build", {}}, std::nullopt},
         R"({"state":"unsupported","reason":{"code":"not_in_build","params":{}},"fix":null})"},
        {cr::CapUnsupported{{"x", {{"k", "v"}}}, cr::Fix{cr::Fix::Kind::Docs, "https://a/b"}},
         R"({"state":"unsupported","reason":{"code":"x","params":{"k":"v"}},"fix":{"kind":"docs","url":"https://a/b"}})"},
        {cr::CapNeedsPermission{{"mic", {}}, cr::Fix{cr::Fix::Kind::UpdateApp, ""}},
         R"({"state":"needs_permission","reason":{"code":"mic","params":{}},"fix":{"kind":"update_app"}})"},
        {cr::CapDisabled{cr::CapDisabled::By::Policy}, R"({"state":"disabled","by":"policy"})"},
        {cr::CapChecking{}, R"({"state":"checking"})"},
        {cr::CapUnsupported{{"q\"\n\x01\b\f\r\t\\/ç", {}}, cr::Fix{cr::Fix::Kind::RestartPortal, ""}},
         "{\"state\":\"unsupported\",\"reason\":{\"code\":\"q\\\"\\n\\u0001\\b\\f\\r\\t\\\\/ç\",\"params\":{}},"
         "\"fix\":{\"kind\":\"restart_portal\"}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.cap), c.json);
    // Bytes that are not UTF-8 never make the writer fail.
    EXPECT_FALSE(text(cr::CapUnsupported{{std::string("\xff"), {}}, std::nullopt}).empty());
}

}  // namespace velorn::test::cap_json_test
