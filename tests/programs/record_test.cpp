// The installed-program record: reading every field's rules, writing the file's form, and the file as
// a whole (both forms, repeated members, faults).

#include <gtest/gtest.h>

#include "app/src/programs/installed/installed.hpp"
#include "app/src/programs/installed/installed_list.hpp"

namespace velorn::test {
namespace record_test {

using namespace app::programs::installed;

Result<ProgramMap> read_programs(const std::string& text) {
    auto tree = read_record_tree(text);
    if (!tree) return std::unexpected(tree.error());
    return program_record_read(*tree, text);
}

std::string wrap(const std::string& record) { return R"({"p": )" + record + "}"; }
const std::string k_base = R"("id":"p","version":"1","platform":"linux-appimage")";

TEST(ProgramRecord, ReadFaultsNameTheField) {
    struct Case {
        std::string record;  // members after the base ones, or a whole record when it starts with '{'
        std::string error;   // empty: reads
    };
    const std::vector<Case> cases = {
        {R"({"id":"p","platform":"x"})", "missing field `version`"},
        {R"({"id":"p","id":"q","version":"1","platform":"x"})", "duplicate field `id`"},
        {R"("installedAt":null)", "invalid type: null"},
        {R"("installedAt":1.5)", "invalid type: floating point"},
        {R"("installedAt":9223372036854775808)", "invalid value"},
        {R"("installedAt":-5)", ""},
        {R"("launch":{"exe":"a","os":"windows"})", "missing field `uninstallKey`"},
        {R"("launch":{"os":"Linux","desktopId":"a"})", "unknown variant `Linux`, expected one of `linux`, `windows`, `macos`"},
        {R"("launch":{"os":1})", "invalid type: integer `1`"},
        {R"("launch":{"desktopId":"a"})", "missing field `os`"},
        {R"("launch":{"os":"linux","os":"linux","desktopId":"a"})", "duplicate field `os`"},
        {R"("launch":[1])", "invalid type: sequence"},
        {R"("ui":{"endpoint":{"transport":"http","handshake":"env","port":65536}})", "invalid value: integer `65536`"},
        {R"("ui":{"endpoint":{"transport":"http","handshake":"none"}})", "unknown variant `none`"},
        {R"("ui":{"endpoint":{"transport":"port","handshake":true}})", "unknown variant `port`"},
        {R"("ui":{"endpoint":{"transport":"http","handshake":"env","port":-1}})", "invalid value"},
        {R"("background":{"persist":true})", "missing field `args`"},
        {R"("background":{"args":["a",1]})", "invalid type: integer `1`"},
        {R"("widget":{"extensionId":"e"})", "missing field `widgetId`"},
        {R"("name":7)", "invalid type: integer `7`"},
        {R"("extra":{"x":[1,2]},"launch":{"os":"macos","bundleId":"b","more":1})", ""},
        {R"("processName":"a\u0000b","bridge":null,"widget":null)", ""},
    };
    for (const auto& c : cases) {
        const std::string record = c.record.starts_with("{") ? c.record : "{" + k_base + "," + c.record + "}";
        auto got = read_programs(wrap(record));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << record << ": " << (got ? "" : got.error().detail);
        } else {
            ASSERT_FALSE(got) << record;
            EXPECT_NE(got.error().detail.find(c.error), std::string::npos) << record << ": " << got.error().detail;
            EXPECT_NE(got.error().detail.find(" at line 1 column "), std::string::npos) << got.error().detail;
        }
    }
}

TEST(ProgramRecord, WrittenFormKeepsEveryValue) {
    const std::string text = R"({
"b": {"id":"b","version":"1","platform":"linux-appimage"},
"a": {"platform":"linux-appimage","version":"2","id":"other","installedAt":-5,
      "launch":{"bundleId":"x","os":"macos"},
      "bridge":{"b":1,"a":[true,null]},
      "ui":{"endpoint":{"handshake":"env","transport":"http"},"args":[]},
      "background":{"args":[]}, "appPath":"/opt/a", "unknown":1},
"B": {"id":"B","version":"1","platform":"x","ui":{"endpoint":{"transport":"unix","path":"/s"},"urlPath":"/u"}}
})";
    auto map = read_programs(text);
    ASSERT_TRUE(map) << map.error().detail;
    const auto out = program_record_write(*map);
    const std::string expected =
        R"({"B":{"id":"B","version":"1","platform":"x","launch":null,"processName":null,"widget":null,"name":null,)"
        R"("installedAt":0,"ui":{"endpoint":{"transport":"unix","path":"/s"},"urlPath":"/u","args":null},)"
        R"("background":null,"runMode":null},)"
        R"("a":{"id":"other","version":"2","platform":"linux-appimage","launch":{"os":"macos","bundleId":"x"},)"
        R"("processName":null,"bridge":{"b":1,"a":[true,null]},"widget":null,"name":null,"installedAt":-5,)"
        R"("ui":{"endpoint":{"transport":"http","port":null,"portFile":null,"handshake":"env"},"urlPath":null,"args":[]},)"
        R"("background":{"args":[],"persist":false},"runMode":null,"appPath":"/opt/a"},)"
        R"("b":{"id":"b","version":"1","platform":"linux-appimage","launch":null,"processName":null,"widget":null,)"
        R"("name":null,"installedAt":0,"ui":null,"background":null,"runMode":null}})";
    EXPECT_EQ(out.dump(), expected);
    // Read back, the same records.
    auto again = read_programs(out.dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *map);
}

TEST(ProgramRecord, RepeatedProgramKeepsTheLaterRecord) {
    auto map = read_programs(R"({"p":{"id":"p","version":"1","platform":"x"},"p":{"id":"p","version":"2","platform":"x"}})");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("p").version, "2");
}

TEST(ProgramStore, FileForms) {
    const std::string rec = R"({"id":"p","version":"1","platform":"x"})";
    struct Case {
        std::string text;
        bool ok;
        std::size_t programs = 0;
        std::size_t allowed = 0;
    };
    const std::vector<Case> cases = {
        {"{}", true},
        {"[]", true},
        {R"([{}, {}])", true},
        {R"([{"p":)" + rec + R"(}, {"p":"home:launch"}])", true, 1, 1},
        {R"([{}])", false},
        {R"([{}, {}, {}])", false},
        {R"({"openAllowed":{"p":"e"},"programs":{"p":)" + rec + R"(},"other":[1]})", true, 1, 1},
        {R"({"programs":{},"programs":{}})", false},
        {R"({"openAllowed":{"p":1}})", false},
        {R"({"programs":{}} x)", false},
        {"{\"programs\":{\"p\":{\"id\":\"p\x01\"}}}", false},
        {"\x00\xff garbage", false},
        {R"({"programs":{"p":{"id":"p","version":"1","platform":"x","launch":{"os":"beos"}}}})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto got = store_parse(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(got->programs.size(), c.programs) << c.text;
            EXPECT_EQ(got->openAllowed.size(), c.allowed) << c.text;
        }
    }
}

TEST(ProgramStore, WrittenTextIsPrettyWithoutTrailingNewline) {
    Store s;
    s.openAllowed = {{"b", "home:launch"}, {"a", "ext"}};
    EXPECT_EQ(store_text(s), "{\n  \"programs\": {},\n  \"openAllowed\": {\n    \"a\": \"ext\",\n    \"b\": \"home:launch\"\n  }\n}");
    auto back = store_parse(store_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

}  // namespace record_test
}  // namespace velorn::test
