#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/manifest.hpp"
#include "core/src/ext/manifest_read.hpp"
#include "tests/ext/manifest/manifest_text.hpp"

namespace velorn::core::ext {
namespace reader_test {

using test_ext::OJson;

// The seven required members, for texts that add to them.
constexpr const char* k_required =
    R"("id":"acme.notes-plus","name":"Notes Plus","version":"1.2.3","apiVersion":1,"description":{"tr":"Not"},"storeCategory":"files","icon":"i.png")";

std::string with_required(const std::string& more) {
    return std::string("{") + k_required + "," + more + "}";
}

struct ReadCase {
    std::string text;
    std::string message;
    std::string field;
    std::size_t line;
    std::size_t column;
};

void expect_read_error(const ReadCase& c) {
    auto r = manifest_read(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 200);
    EXPECT_EQ(r.error().message, c.message) << c.text.substr(0, 200);
    EXPECT_EQ(r.error().field, c.field) << c.text.substr(0, 200);
    EXPECT_EQ(r.error().line, c.line) << c.text.substr(0, 200);
    EXPECT_EQ(r.error().column, c.column) << c.text.substr(0, 200);
}

const std::string k_manifest_keys =
    "one of `$schema`, `id`, `name`, `version`, `apiVersion`, `minAppVersion`, `description`, "
    "`storeCategory`, "
    "`icon`, `homepage`, `entry`, `pages`, `permissions`, `storage`, `shared`, `triggers`, `settings`, "
    "`themes`, "
    "`dependencies`, `contributes`, `platforms`, `platformNote`, `workers`, `addons`, `addonOf`, "
    "`addonKind`, "
    "`server`, `companionOf`";

TEST(ManifestReader, ErrorsNameTheMemberAndWhereReadingStopped) {
    const std::string pre = std::string("{") + k_required + ",";  // 154 bytes
    const std::size_t p = pre.size();
    const ReadCase cases[] = {
        {"", "EOF while parsing a value", "", 1, 0},
        {"  \n ", "EOF while parsing a value", "", 2, 1},
        {"{}", "missing field `id`", "id", 1, 2},
        {R"({"id":"a.b"})", "missing field `name`", "name", 1, 12},
        {R"({"id":"a","name":"n","version":"v","apiVersion":1,"description":{"tr":"x"},"storeCategory":"c"})",
         "missing field `icon`", "icon", 1, 95},
        {"\"text\"", "invalid type: string \"text\", expected struct Manifest", "", 1, 6},
        {"{\n  \"ID\": 1}", "unknown field `ID`, expected " + k_manifest_keys, "ID", 2, 6},
        {R"({"id":"a","id":"a"})", "duplicate field `id`", "id", 1, 14},
        {pre + R"("storage":null,"storage":{"quotaMB":1}})", "duplicate field `storage`", "storage", 1,
         p + 24},
        {R"({"name":{}})", "invalid type: map, expected a string", "name", 1, 9},
        {R"({"description":"x"})", "invalid type: string \"x\", expected struct Text", "description", 1, 18},
        {"{\n\"apiVersion\": 1.0\n}", "invalid type: floating point `1.0`, expected u32", "apiVersion", 2,
         17},
        {R"({"apiVersion":-1})", "invalid value: integer `-1`, expected u32", "apiVersion", 1, 16},
        {R"({"apiVersion":"1"})", "invalid type: string \"1\", expected u32", "apiVersion", 1, 17},
        {R"({"apiVersion":4294967296})", "invalid value: integer `4294967296`, expected u32", "apiVersion", 1,
         24},
        {R"({"apiVersion":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u32", "apiVersion", 1, 34},
        {R"({"pages":null})", "invalid type: null, expected a sequence", "pages", 1, 13},
        {R"({"pages":{}})", "invalid type: map, expected a sequence", "pages", 1, 10},
        {R"({"permissions":[true]})", "invalid type: boolean `true`, expected a map", "permissions[0]", 1,
         20},
        {R"({"entry":null})", "invalid type: null, expected struct Entry", "entry", 1, 13},
        {R"({"pages":[{"id":"p"}]})", "missing field `title`", "pages[0].title", 1, 20},
        {R"({"pages":[{"icon":null}]})", "missing field `id`", "pages[0].id", 1, 23},
        {R"({"description":{"tr":"x","de":"y"}})", "unknown field `de`, expected `tr` or `en`",
         "description.de", 1, 29},
        {R"({"description":{"tr":"x","tr":"y"}})", "duplicate field `tr`", "description.tr", 1, 29},
        {R"({"description":{}})", "missing field `tr`", "description.tr", 1, 17},
        {R"({"description":[]})", "invalid length 0, expected struct Text with 2 elements", "description", 1,
         17},
        {R"({"description":["a","b","c"]})", "trailing characters", "description", 1, 27},
        {R"({"storage":{"quotaMB":1,"quota":2}})", "unknown field `quota`, expected `quotaMB`",
         "storage.quota", 1, 31},
        {R"({"storage":{}})", "missing field `quotaMB`", "storage.quotaMB", 1, 13},
        {R"({"storage":[]})", "invalid length 0, expected struct Storage with 1 element", "storage", 1, 13},
        {R"({"storage":{"quotaMB":5.0}})", "invalid type: floating point `5.0`, expected u32",
         "storage.quotaMB", 1, 25},
        {R"({"shared":{"exports":null}})", "invalid type: null, expected a sequence", "shared.exports", 1,
         25},
        {R"({"pages":[{"id":"p","titel":{}}]})",
         "unknown field `titel`, expected one of `id`, `title`, `icon`", "pages[0].titel", 1, 27},
        {R"({"triggers":[{"event":"a","schedule":"b"}]})",
         "data did not match any variant of untagged enum Trigger", "triggers[0]", 1, 41},
        {R"({"triggers":[{}]})", "data did not match any variant of untagged enum Trigger", "triggers[0]", 1,
         15},
        {R"({"triggers":[{"event":5}]})", "data did not match any variant of untagged enum Trigger",
         "triggers[0]", 1, 24},
        {R"({"triggers":["hourly"]})", "data did not match any variant of untagged enum Trigger",
         "triggers[0]", 1, 21},
        {R"({"triggers":[["hourly"]]})", "data did not match any variant of untagged enum Trigger",
         "triggers[0]", 1, 23},
        {R"({"triggers":[{"event":"a","event":"a"}]})",
         "data did not match any variant of untagged enum Trigger", "triggers[0]", 1, 38},
        {R"({"addons":{"kinds":[],"open":null}})", "invalid type: null, expected a boolean", "addons.open", 1,
         33},
        {R"({"addons":{"kinds":[]}})", "missing field `open`", "addons.open", 1, 22},
        {R"({"contributes":[]})", "invalid type: sequence, expected a map", "contributes", 1, 16},
        {R"({"contributes":{"home.widget":{}}})", "invalid type: map, expected a sequence",
         "contributes.home.widget", 1, 31},
        {R"({"contributes":{"x":[{"id":"a","title":"T"}]}})",
         "invalid type: string \"T\", expected struct Text", "contributes.x[0].title", 1, 42},
        {R"({"contributes":{"x":[{"id":"a","title":{"tr":"T"},"size":[]}]}})",
         "unknown field `size`, expected one of `id`, `title`, `icon`, `extensions`, `mimeTypes`, `page`, "
         "`mode`, `sizes`, "
         "`minRefreshSec`, `configurable`",
         "contributes.x[0].size", 1, 56},
        {R"({"contributes":{"x":[{"id":"a","title":{"tr":"T"}}]}})", "missing field `page`",
         "contributes.x[0].page", 1, 50},
        {R"({"contributes":{"x":[{"title":{"tr":"T"}}]}})", "missing field `id`", "contributes.x[0].id", 1,
         41},
        {R"({"contributes":{"x":[["a",["T"],null]]}})",
         "invalid length 5, expected struct Contribution with 10 elements", "contributes.x[0]", 1, 37},
        {R"({"contributes":{"x":[{"sizes":[{"w":256,"h":1}]}]}})",
         "invalid value: integer `256`, expected u8", "contributes.x[0].sizes[0].w", 1, 39},
        {R"({"contributes":{"x":[{"sizes":[{"w":1,"d":1}]}]}})", "unknown field `d`, expected `w` or `h`",
         "contributes.x[0].sizes[0].d", 1, 41},
        {R"({"contributes":{"x":[{"sizes":[{"h":1}]}]}})", "missing field `w`", "contributes.x[0].sizes[0].w",
         1, 38},
        {R"({"contributes":{"x":[{"sizes":[[1]]}]}})",
         "invalid length 1, expected struct WidgetSize with 2 elements", "contributes.x[0].sizes[0]", 1, 34},
        {R"({"contributes":{"x":[{"sizes":[{"w":1.5,"h":1}]}]}})",
         "invalid type: floating point `1.5`, expected u8", "contributes.x[0].sizes[0].w", 1, 39},
        {R"({"contributes":{"x":[{"extensions":["txt",1]}]}})",
         "invalid type: integer `1`, expected a string", "contributes.x[0].extensions[1]", 1, 43},
        {R"({"settings":[{"key":"k","type":"t","label":{"tr":"x"},"options":{}}]})",
         "invalid type: map, expected a sequence", "settings[0].options", 1, 65},
        {R"({"dependencies":[{"id":"a","version":"1","optional":"no"}]})",
         "invalid type: string \"no\", expected a boolean", "dependencies[0].optional", 1, 56},
        {R"({"server":{"entry":"s.js","tickHz":-5}})", "invalid value: integer `-5`, expected u32",
         "server.tickHz", 1, 37},
        {pre + "\"workers\":true} x", "trailing characters", "", 1, p + 17},
        {pre + "\"workers\":true}{}", "trailing characters", "", 1, p + 16},
        {"{\"id\" 5}", "expected `:`", "id", 1, 7},
        {"{\"id\":\"a\" \"name\"}", "expected `,` or `}`", "id", 1, 16},
        {"{\"id\":\"a\",}", "trailing comma", "id", 1, 11},
        {"{5:1}", "key must be a string", "", 1, 2},
        {"{\"id\":\"a\"", "EOF while parsing an object", "id", 1, 9},
        {"{\"pages\":[", "EOF while parsing a list", "pages", 1, 10},
        {"{\"id\":", "EOF while parsing a value", "id", 1, 6},
        {"{\"id\":\"abc", "EOF while parsing a string", "id", 1, 10},
        {"{\"id\":tru}", "expected ident", "id", 1, 10},
        {"{\"apiVersion\":01}", "expected `,` or `}`", "apiVersion", 1, 16},
        {"{\"apiVersion\":-}", "invalid number", "apiVersion", 1, 16},
    };
    for (const auto& c : cases) expect_read_error(c);
}

TEST(ManifestReader, RequiredMembersAloneGiveEmptyDefaults) {
    auto r = manifest_read(test_ext::required_only().dump());
    ASSERT_TRUE(r) << r.error().text();
    const Manifest& m = *r;
    EXPECT_EQ(m.id, "acme.notes-plus");
    EXPECT_EQ(m.api_version, 1u);
    EXPECT_EQ(m.description, (Text{"Not defteri", std::nullopt}));
    EXPECT_FALSE(m.schema || m.min_app_version || m.homepage || m.storage || m.shared || m.themes ||
                 m.contributes || m.platforms || m.platform_note || m.workers || m.addons || m.addon_of ||
                 m.addon_kind || m.server || m.companion_of);
    EXPECT_EQ(m.entry, Entry{});
    EXPECT_TRUE(m.pages.empty() && m.permissions.empty() && m.triggers.empty() && m.settings.empty() &&
                m.dependencies.empty());
}

// Null against absent against an empty value, for every kind of member.
TEST(ManifestReader, NullAbsentAndEmptyPerKindOfMember) {
    struct Case {
        const char* member;  // the member as written; empty: left out
        const char* error;   // the reading error; empty when it reads
        bool (*check)(const Manifest&);
    };
    const Case cases[] = {
        // optional text
        {R"("homepage":null)", "", [](const Manifest& m) { return !m.homepage; }},
        {R"("homepage":"")", "", [](const Manifest& m) { return m.homepage == ""; }},
        // required text
        {R"("name":null)", "invalid type: null, expected a string", nullptr},
        {R"("name":"")", "", [](const Manifest& m) { return m.name.empty(); }},
        // required integer
        {R"("apiVersion":null)", "invalid type: null, expected u32", nullptr},
        {R"("apiVersion":4294967295)", "", [](const Manifest& m) { return m.api_version == 4294967295u; }},
        // list defaulting to empty
        {R"("dependencies":null)", "invalid type: null, expected a sequence", nullptr},
        {R"("dependencies":[])", "", [](const Manifest& m) { return m.dependencies.empty(); }},
        // optional list
        {R"("themes":null)", "", [](const Manifest& m) { return !m.themes; }},
        {R"("themes":[])", "", [](const Manifest& m) { return m.themes && m.themes->empty(); }},
        {R"("platforms":["linux","linux"])", "",
         [](const Manifest& m) {
             return m.platforms == std::vector<std::string>{"linux", "linux"};
         }},
        // record defaulting to empty
        {R"("entry":{})", "", [](const Manifest& m) { return m.entry == Entry{}; }},
        {R"("entry":{"ui":null,"background":"b.js"})", "",
         [](const Manifest& m) { return !m.entry.ui && m.entry.background == "b.js"; }},
        // optional records
        {R"("storage":null)", "", [](const Manifest& m) { return !m.storage; }},
        {R"("shared":{})", "",
         [](const Manifest& m) {
             return m.shared && m.shared->exports.empty() && m.shared->imports.empty();
         }},
        {R"("shared":[])", "", [](const Manifest& m) { return m.shared.has_value(); }},
        {R"("platformNote":null)", "", [](const Manifest& m) { return !m.platform_note; }},
        {R"("platformNote":["Not","Note"])", "",
         [](const Manifest& m) {
             return m.platform_note == Text{"Not", "Note"};
         }},
        {R"("platformNote":{"tr":"Not","en":null})", "",
         [](const Manifest& m) {
             return m.platform_note == Text{"Not", std::nullopt};
         }},
        {R"("server":{"entry":"s.js","tickHz":0})", "",
         [](const Manifest& m) { return m.server->tick_hz == 0u && !m.server->max_players; }},
        {R"("server":{"entry":"s.js","tickHz":null,"userServers":false})", "",
         [](const Manifest& m) { return !m.server->tick_hz && m.server->user_servers == false; }},
        // optional boolean
        {R"("workers":null)", "", [](const Manifest& m) { return !m.workers; }},
        {R"("workers":false)", "", [](const Manifest& m) { return m.workers == false; }},
        {R"("workers":0)", "invalid type: integer `0`, expected a boolean", nullptr},
        // optional map
        {R"("contributes":null)", "", [](const Manifest& m) { return !m.contributes; }},
        {R"("contributes":{})", "",
         [](const Manifest& m) { return m.contributes && m.contributes->empty(); }},
        // any JSON value
        {R"("settings":[{"key":"k","type":"t","label":{"tr":"x"}}])", "",
         [](const Manifest& m) { return m.settings[0].default_value.is_null() && !m.settings[0].options; }},
        {R"("settings":[{"key":"k","type":"t","label":{"tr":"x"},"default":null,"options":null}])", "",
         [](const Manifest& m) { return m.settings[0].default_value.is_null() && !m.settings[0].options; }},
        {R"("settings":[{"key":"k","type":"t","label":{"tr":"x"},"default":{"z":1,"a":[null]},"options":[]}])",
         "",
         [](const Manifest& m) {
             return m.settings[0].default_value.dump() == R"({"z":1,"a":[null]})" &&
                    m.settings[0].options->empty();
         }},
        // dependency's three-state members
        {R"("dependencies":[{"id":"a.bc","version":"1"}])", "",
         [](const Manifest& m) { return !m.dependencies[0].optional && !m.dependencies[0].kind; }},
        {R"("dependencies":[{"id":"a.bc","version":"1","optional":false,"kind":null}])", "",
         [](const Manifest& m) { return m.dependencies[0].optional == false && !m.dependencies[0].kind; }},
    };
    for (const auto& c : cases) {
        OJson m = test_ext::required_only();
        const OJson member = OJson::parse(std::string("{") + c.member + "}");
        for (const auto& [k, v] : member.items()) m[k] = v;
        auto r = manifest_read(m.dump());
        if (*c.error) {
            ASSERT_FALSE(r) << c.member;
            EXPECT_EQ(r.error().message, c.error) << c.member;
        } else {
            ASSERT_TRUE(r) << c.member << ": " << r.error().text();
            EXPECT_TRUE(c.check(*r)) << c.member;
        }
    }
}

TEST(ManifestReader, PositionalFormReadsLikeTheObjectForm) {
    const std::string nine =
        R"([null,"acme.notes-plus","Notes Plus","1.2.3",1,null,{"tr":"Not defteri"},"productivity","icon.svg"])";
    auto positional = manifest_read(nine);
    auto object = manifest_read(test_ext::required_only().dump());
    ASSERT_TRUE(positional) << positional.error().text();
    ASSERT_TRUE(object);
    EXPECT_EQ(*positional, *object);

    const std::string eight =
        R"([null,"acme.notes-plus","Notes Plus","1.2.3",1,null,{"tr":"Not defteri"},"productivity"])";
    auto short_form = manifest_read(eight);
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error().message, "invalid length 8, expected struct Manifest with 28 elements");

    // Lists and the entry refuse null; the other later members take it as not given.
    std::string full = nine.substr(0, nine.size() - 1);
    for (int i = 9; i < 28; ++i)
        full += (i == 10 ? ",{}" : (i == 11 || i == 12 || i == 15 || i == 16 || i == 18) ? ",[]" : ",null");
    auto twenty_eight = manifest_read(full + "]");
    ASSERT_TRUE(twenty_eight) << twenty_eight.error().text();
    EXPECT_EQ(*twenty_eight, *object);
    auto twenty_nine = manifest_read(full + ",null]");
    ASSERT_FALSE(twenty_nine);
    EXPECT_EQ(twenty_nine.error().message, "trailing characters");
    auto trailing_comma = manifest_read(full + ",]");
    ASSERT_FALSE(trailing_comma);
    EXPECT_EQ(trailing_comma.error().message, "trailing comma");

    // A contribution of six elements: the later members are not given.
    auto six = manifest_read(
        with_required(R"("contributes":{"storage.openWith":[["o",{"tr":"O"},null,["txt"],null,"main"]]})"));
    ASSERT_TRUE(six) << six.error().text();
    const Contribution& c = six->contributes->at("storage.openWith").at(0);
    EXPECT_EQ(c.id, "o");
    EXPECT_EQ(c.extensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(c.page, "main");
    EXPECT_FALSE(c.icon || c.mime_types || c.mode || c.sizes || c.min_refresh_sec || c.configurable);
}

TEST(ManifestReader, PermissionItemsAndPointsKeepTheirWrittenForm) {
    auto r =
        manifest_read(with_required(R"("permissions":[{"reason":{"tr":"a"},"files":"read","files":"write"},
            {"reason":{"tr":"b"},"net":["a.example.org"],"net":null}],
        "contributes":{"storage.openWith":[],"home.widget":[{"id":"x","title":["X"],"page":"p"}],"storage.openWith":[]},
        "triggers":[{"event":"app.started"},{"schedule":"hourly"}])"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->permissions.at(0).dump(), R"({"reason":{"tr":"a"},"files":"write"})");
    EXPECT_EQ(r->permissions.at(1).dump(), R"({"reason":{"tr":"b"},"net":null})");
    std::vector<std::string> points;
    for (const auto& [name, list] : *r->contributes) points.push_back(name);
    EXPECT_EQ(points, (std::vector<std::string>{"home.widget", "storage.openWith"}));
    ASSERT_EQ(r->triggers.size(), 2u);
    EXPECT_EQ(r->triggers[0], (Trigger{Trigger::Form::Event, "app.started"}));
    EXPECT_EQ(r->triggers[1], (Trigger{Trigger::Form::Schedule, "hourly"}));

    // A point named twice keeps the list given last.
    auto twice = manifest_read(
        with_required(R"("contributes":{"storage.openWith":[{"id":"a","title":["A"],"page":"p"}],
        "storage.openWith":[{"id":"b","title":["B"],"page":"p"}]})"));
    ASSERT_TRUE(twice);
    ASSERT_EQ(twice->contributes->at("storage.openWith").size(), 1u);
    EXPECT_EQ(twice->contributes->at("storage.openWith")[0].id, "b");
}

TEST(ManifestReader, KeysAreMatchedExactlyAfterUnescaping) {
    // An escaped letter spells the same key; letter case and look-alike characters do not.
    EXPECT_TRUE(manifest_read(with_required(R"("platformNote":{"\u0074r":"x"})")));
    const std::pair<const char*, const char*> refused[] = {
        {R"("Workers":true)", "unknown field `Workers`"},
        {"\"\xC4\xB1"
         "con\":\"x\"",
         "unknown field `\xC4\xB1"
         "con`"},                                                    // dotless i
        {"\"ic\xCC\xA7on\":\"x\"", "unknown field `ic\xCC\xA7on`"},  // combining mark
        {"\"\xEF\xBD\x89"
         "con\":\"x\"",
         "unknown field `\xEF\xBD\x89"
         "con`"},  // full-width i
    };
    for (const auto& [member, start] : refused) {
        auto r = manifest_read(with_required(member));
        ASSERT_FALSE(r) << member;
        EXPECT_TRUE(r.error().message.starts_with(start)) << r.error().message;
    }
    // Keys of a permission that differ only in letter case are two keys.
    auto perm =
        manifest_read(with_required(R"("permissions":[{"reason":{"tr":"a"},"camera":true,"Camera":true}])"));
    ASSERT_TRUE(perm);
    EXPECT_EQ(perm->permissions[0].size(), 3u);
}

TEST(ManifestReader, LoadAddsThePrefixAndValidates) {
    auto bad = manifest_load("{\"id\":5}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "velorn.json geçersiz: invalid type: integer `5`, expected a string at line 1 column 7");
    const std::string valid = test_ext::valid_manifest().dump(2);
    EXPECT_TRUE(manifest_load(valid + "\n"));
    EXPECT_TRUE(manifest_load(" \t\r\n" + valid + " \t\r\n"));
    auto second = manifest_load(valid + "\n{}");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("velorn.json geçersiz: trailing characters at line "))
        << second.error().text();
    auto invalid = manifest_load(test_ext::required_only().dump());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "velorn.json: entry.ui ya da entry.background gerekli");
}

}  // namespace reader_test
}  // namespace velorn::core::ext
