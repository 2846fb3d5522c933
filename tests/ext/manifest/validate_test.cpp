#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/manifest.hpp"
#include "tests/ext/manifest/manifest_text.hpp"

namespace velorn::core::ext {
namespace validate_test {

using test_ext::OJson;

struct RuleCase {
    const char* name;
    const char* patch;     // merged into the valid manifest
    const char* expected;  // the message after "velorn.json: "; empty when the manifest passes
};

std::string load_error(const OJson& manifest) {
    auto r = manifest_load(manifest.dump());
    return r ? std::string() : r.error().text();
}

// Members that a background entry, a server and add-on cases need beside their own fault.
constexpr const char* k_bg = R"("entry":{"ui":"index.html","background":"bg.js"},
    "permissions":[{"reason":{"tr":"Arka plan"},"background":true}])";

std::string with_bg(const char* rest) { return std::string("{") + k_bg + (*rest ? "," : "") + rest + "}"; }

TEST(ManifestRules, EachRuleAloneGivesItsMessage) {
    const std::string name40(40, 'n');
    const std::string turkish40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "ş";
        return s;
    }();
    const std::string long_en(301, 'e');
    const std::string schema61(61, 's');
    std::string eleven_deps = R"({"dependencies":[)";
    for (int i = 0; i < 11; ++i)
        eleven_deps += std::string(i ? "," : "") + R"({"id":"acme.dep)" + std::string(1, char('a' + i)) +
                       R"(","version":"^1"})";
    eleven_deps += "]}";
    std::string six_widgets = R"({"contributes":{"home.widget":[)";
    for (int i = 0; i < 6; ++i)
        six_widgets += std::string(i ? "," : "") + R"({"id":"w)" + std::to_string(i) +
                       R"(","title":{"tr":"W"},"page":"main","sizes":[{"w":1,"h":1}]})";
    six_widgets += "]}}";

    const std::string with_name40 = R"({"name":")" + name40 + R"("})";
    const std::string with_name41 = R"({"name":")" + name40 + R"(x"})";
    const std::string with_turkish40 = R"({"name":")" + turkish40 + R"("})";
    const std::string with_long_en = R"({"description":{"tr":"x","en":")" + long_en + R"("}})";
    const std::string with_schema61 =
        R"({"addons":{"kinds":["data"],"open":true,"schema":")" + schema61 + R"("}})";
    const std::string bg_trigger_bad_schedule = with_bg(R"("triggers":[{"schedule":"every 14m"}])");
    const std::string bg_trigger_bad_event = with_bg(R"("triggers":[{"event":"App.started"}])");
    const std::string bg_trigger_ok =
        with_bg(R"("triggers":[{"schedule":"weekly sun 23:59"},{"event":"cloud.fileAdded"}])");
    const std::string bg_only = R"({"entry":{"ui":null,"background":"bg.js"},"pages":null,
        "permissions":[{"reason":{"tr":"Arka plan"},"background":true}],"contributes":{}})";

    const RuleCase cases[] = {
        {"passes", "{}", ""},
        {"id", R"({"id":"Acme.notes"})", "id biçimi <yayıncı>.<ad> olmalı (küçük harf, rakam, -)"},
        {"name short", R"({"name":"N"})", "name 2–40 karakter"},
        {"name 40", with_name40.c_str(), ""},
        {"name 41", with_name41.c_str(), "name 2–40 karakter"},
        {"name 40 characters in 80 bytes", with_turkish40.c_str(), ""},
        {"version", R"({"version":"1.2"})", "version x.y.z olmalı"},
        {"apiVersion", R"({"apiVersion":2})", "apiVersion 1 olmalı"},
        {"minAppVersion", R"({"minAppVersion":"1.0"})", "minAppVersion x.y.z olmalı"},
        {"description blank", R"({"description":{"tr":" \u3000\n"}})", "description.tr zorunlu, ≤ 300"},
        {"description en", with_long_en.c_str(), "description.tr zorunlu, ≤ 300"},
        {"storeCategory", R"({"storeCategory":"Games"})", "storeCategory geçersiz"},
        {"icon", R"({"icon":"icon.SVG"})", "icon svg ya da png olmalı"},
        {"homepage", R"({"homepage":"http://acme.example"})", "homepage https olmalı"},
        {"addonOf alone", R"({"addonOf":"acme.host"})", "addonOf ve addonKind birlikte verilmeli"},
        {"addons kinds", R"({"addons":{"kinds":["data","data"],"open":true}})",
         "addons.kinds data ve/veya code olmalı"},
        {"addons schema", with_schema61.c_str(), "addons.schema ≤ 60"},
        {"addons size", R"({"addons":{"kinds":["code","data"],"open":false,"maxSizeMB":21}})",
         "addons.maxSizeMB 1–20"},
        {"addonOf self", R"({"addonOf":"acme.notes-plus","addonKind":"data"})", "addonOf geçersiz"},
        {"addon with addons",
         R"({"addonOf":"acme.host","addonKind":"code","addons":{"kinds":["data"],"open":true}})",
         "eklenti kendi iç mağazasını açamaz (addons)"},
        {"addonKind", R"({"addonOf":"acme.host","addonKind":"theme"})", "addonKind data ya da code olmalı"},
        {"data addon with pages", R"({"addonOf":"acme.host","addonKind":"data","entry":null})",
         "veri eklentisinde "
         "entry/pages/permissions/storage/shared/triggers/settings/contributes/workers/dependencies/server "
         "olamaz"},
        {"data addon with workers false",
         R"({"addonOf":"acme.host","addonKind":"data","entry":null,"pages":null,"workers":false})",
         "veri eklentisinde "
         "entry/pages/permissions/storage/shared/triggers/settings/contributes/workers/dependencies/server "
         "olamaz"},
        {"data addon", R"({"addonOf":"acme.host","addonKind":"data","entry":null,"pages":null})", ""},
        {"code addon without extends", R"({"addonOf":"acme.host","addonKind":"code",
            "dependencies":[{"id":"acme.host","version":"^1","kind":"extends"}]})",
         "kodlu eklenti ana uygulamaya zorunlu extends bağımlılığı vermeli"},
        {"code addon", R"({"addonOf":"acme.host","addonKind":"code",
            "dependencies":[{"id":"acme.host","version":"^1","kind":"extends","optional":false}]})",
         ""},
        {"companionOf", R"({"companionOf":"_acme.tool"})",
         "companionOf geçerli bir program kimliği olmalı (<yayıncı>.<ad>)"},
        {"companionOf with addonOf", R"({"companionOf":"acme.tool","addonOf":"acme.host","addonKind":"code",
            "dependencies":[{"id":"acme.host","version":"^1","kind":"extends","optional":false}]})",
         "companionOf ve addonOf birlikte olmaz"},
        {"no entry", R"({"entry":null})", "entry.ui ya da entry.background gerekli"},
        {"entry ui", R"({"entry":{"ui":"index.php"}})", "entry.ui .html olmalı"},
        {"entry ui htm", R"({"entry":{"ui":"index.htm"}})", ""},
        {"entry background", R"({"entry":{"background":"bg.ts"}})", "entry.background .js olmalı"},
        {"no pages with ui", R"({"pages":[]})", "ui varsa 1–10 sayfa gerekli"},
        {"page id", R"({"pages":[{"id":"Main","title":{"tr":"Ana"}}]})",
         "sayfa id [a-z0-9-]{1,30} ve title.tr zorunlu"},
        {"page title en",
         R"({"pages":[{"id":"main","title":{"tr":"Ana","en":"12345678901234567890123456789012345678901"}}]})",
         "sayfa id [a-z0-9-]{1,30} ve title.tr zorunlu"},
        {"storage", R"({"storage":{"quotaMB":0}})", "storage.quotaMB 1–100"},
        {"storage 100", R"({"storage":{"quotaMB":100}})", ""},
        {"exports", R"({"shared":{"exports":[{"name":"Bad Name","description":{"tr":"x"}}]}})",
         "shared.exports ad [a-z0-9-]{1,30}"},
        {"imports", R"({"shared":{"imports":[{"from":"bad","name":"x"}]}})", "shared.imports geçersiz"},
        {"permission without reason", R"({"permissions":[{"camera":true}]})",
         "her izinde reason{tr} zorunlu"},
        {"companion permission", R"({"permissions":[{"reason":{"tr":"x"},"programs":"companion"}]})",
         "programs: companion izni companionOf gerektirir"},
        {"companion permission with companionOf",
         R"({"companionOf":"acme.tool","permissions":[{"reason":{"tr":"x"},"programs":"companion"}]})", ""},
        {"triggers without background", R"({"triggers":[{"event":"app.started"}]})",
         "triggers background gerektirir"},
        {"background without permission", R"({"entry":{"background":"bg.mjs"}})",
         "background entry için background izni zorunlu"},
        {"schedule", bg_trigger_bad_schedule.c_str(), "triggers.schedule geçersiz"},
        {"event", bg_trigger_bad_event.c_str(), "triggers.event geçersiz"},
        {"triggers", bg_trigger_ok.c_str(), ""},
        {"themes", R"({"themes":["dark","dark"]})", R"(themes ["dark"], ["light"] ya da ikisi olmalı)"},
        {"themes empty", R"({"themes":[]})", R"(themes ["dark"], ["light"] ya da ikisi olmalı)"},
        {"themes both", R"({"themes":["light","dark"]})", ""},
        {"eleven dependencies", eleven_deps.c_str(), "en çok 10 bağımlılık"},
        {"dependency on itself", R"({"dependencies":[{"id":"acme.notes-plus","version":"1"}]})",
         "dependencies: geçersiz ya da kendine bağımlılık"},
        {"dependency range", R"({"dependencies":[{"id":"acme.other","version":"^1 || ^2"}]})",
         "dependencies: sürüm aralığı geçersiz"},
        {"dependency kind", R"({"dependencies":[{"id":"acme.other","version":"^1","kind":"needs"}]})",
         "dependencies: kind uses ya da extends"},
        {"contributes without ui", bg_only.c_str(), "contributes entry.ui gerektirir"},
        {"unknown point", R"({"contributes":{"home.widgets":[]}})", "contributes: bilinmeyen nokta"},
        {"id in two points", R"({"contributes":{
            "storage.openWith":[{"id":"open","title":{"tr":"Aç"},"page":"main","extensions":["txt"]}],
            "home.widget":[{"id":"open","title":{"tr":"Aç"},"page":"main","sizes":[{"w":1,"h":1}]}]}})",
         "contributes: aynı id iki kez"},
        {"six widgets", six_widgets.c_str(), "home.widget: en çok 5 widget"},
        {"contribution id",
         R"({"contributes":{"home.widget":[{"id":"Big","title":{"tr":"W"},"page":"main","sizes":[{"w":1,"h":1}]}]}})",
         "contributes: id [a-z0-9-]{1,30} ve title.tr zorunlu"},
        {"contribution page",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"other","sizes":[{"w":1,"h":1}]}]}})",
         "contributes: page, pages içinde olmalı"},
        {"widget mode",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"main","mode":"read","sizes":[{"w":1,"h":1}]}]}})",
         "home.widget: extensions/mimeTypes/mode olamaz"},
        {"widget without sizes",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"main"}]}})",
         "home.widget: sizes 1–6 öğe, w/h 1–4"},
        {"widget size 0",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"main","sizes":[{"w":0,"h":1}]}]}})",
         "home.widget: sizes 1–6 öğe, w/h 1–4"},
        {"widget refresh",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"main","sizes":[{"w":4,"h":4}],"minRefreshSec":59}]}})",
         "home.widget: minRefreshSec 60–86400"},
        {"widget",
         R"({"contributes":{"home.widget":[{"id":"w","title":{"tr":"W"},"page":"main","sizes":[{"w":4,"h":4}],"minRefreshSec":86400,"configurable":true}]}})",
         ""},
        {"open with configurable",
         R"({"contributes":{"storage.openWith":[{"id":"o","title":{"tr":"O"},"page":"main","extensions":["txt"],"configurable":false}]}})",
         "contributes: sizes/minRefreshSec/configurable yalnız home.widget"},
        {"open with mode",
         R"({"contributes":{"storage.fileAction":[{"id":"o","title":{"tr":"O"},"page":"main","mimeTypes":["text/plain"],"mode":"write"}]}})",
         "contributes: mode read ya da readwrite"},
        {"open with nothing",
         R"({"contributes":{"storage.openWith":[{"id":"o","title":{"tr":"O"},"page":"main","extensions":[]}]}})",
         "contributes: extensions ya da mimeTypes gerekli"},
        {"empty point", R"({"contributes":{"storage.openWith":[]}})", ""},
        {"setting", R"({"settings":[{"key":"","type":"bool","label":{"tr":"x"}}]})",
         "settings öğesi geçersiz"},
        {"setting type", R"({"settings":[{"key":"k","type":"Bool","label":{"tr":"x"}}]})",
         "settings öğesi geçersiz"},
        {"server entry", R"({"server":{"entry":"main.ts"}})", "server.entry bir js dosyası olmalı"},
        {"server tick", R"({"server":{"entry":".js","tickHz":21}})", "server.tickHz 0–20 tam sayı"},
        {"server players", R"({"server":{"entry":"s.js","tickHz":0,"maxPlayers":0}})",
         "server.maxPlayers 1–1000 tam sayı"},
        {"server memory", R"({"server":{"entry":"s.js","memoryMB":15}})", "server.memoryMB 16–128 tam sayı"},
        {"server realtime", R"({"server":{"entry":"s.js","tickHz":0,"maxPlayers":1000,"memoryMB":128}})",
         "server için velorn.realtime izni gerekli (oyuncular sunucuya gerçek zamanlı kanaldan bağlanır)"},
        {"server",
         R"({"server":{"entry":"s.mjs"},"permissions":[{"reason":{"tr":"x"},"velorn.realtime":true}]})", ""},
    };
    for (const auto& c : cases) {
        const auto manifest = test_ext::patched(test_ext::valid_manifest(), OJson::parse(c.patch));
        const std::string expected = *c.expected ? std::string("velorn.json: ") + c.expected : "";
        EXPECT_EQ(load_error(manifest), expected) << c.name;
    }
}

TEST(ManifestRules, FirstFailingRuleWins) {
    const RuleCase cases[] = {
        {"name before version", R"({"name":"N","version":"x"})", "name 2–40 karakter"},
        {"id before everything", R"({"id":"x","apiVersion":3,"icon":"a.gif"})",
         "id biçimi <yayıncı>.<ad> olmalı (küçük harf, rakam, -)"},
        {"entry before storage", R"({"entry":null,"storage":{"quotaMB":0}})",
         "entry.ui ya da entry.background gerekli"},
        {"permissions before themes",
         R"({"permissions":[{"reason":{"tr":"x"},"Camera":true}],"themes":["x"]})", "bilinmeyen izin Camera"},
        {"settings before server",
         R"({"settings":[{"key":"","type":"bool","label":{"tr":"x"}}],"server":{"entry":"s.js"}})",
         "settings öğesi geçersiz"},
        {"server ranges before realtime", R"({"server":{"entry":"s.js","memoryMB":200}})",
         "server.memoryMB 16–128 tam sayı"},
        {"shared id before point check",
         R"({"contributes":{"storage.openWith":[{"id":"x","title":{"tr":"X"},"page":"nope","extensions":["a"]},
            {"id":"x","title":{"tr":"X"},"page":"main","extensions":["a"]}]}})",
         "contributes: aynı id iki kez"},
        {"data add-on skips later rules",
         R"({"addonOf":"acme.host","addonKind":"data","entry":null,"pages":null,"themes":["x"]})", ""},
    };
    for (const auto& c : cases) {
        const auto manifest = test_ext::patched(test_ext::valid_manifest(), OJson::parse(c.patch));
        const std::string expected = *c.expected ? std::string("velorn.json: ") + c.expected : "";
        EXPECT_EQ(load_error(manifest), expected) << c.name;
    }
}

TEST(ManifestRules, WithoutUiPagesAreNotCounted) {
    auto m = test_ext::patched(test_ext::valid_manifest(), OJson::parse(with_bg("")));
    m["entry"].erase("ui");
    m["pages"] = OJson::array();
    for (int i = 0; i < 12; ++i)
        m["pages"].push_back({{"id", "p" + std::to_string(i)}, {"title", {{"tr", "Sayfa"}}}});
    EXPECT_EQ(load_error(m), "");
    m["pages"][11]["id"] = "";
    EXPECT_EQ(load_error(m), "velorn.json: sayfa id [a-z0-9-]{1,30} ve title.tr zorunlu");
}

TEST(ManifestRules, DataAddonCheck) {
    Manifest m;
    EXPECT_FALSE(manifest_is_data_addon(m));
    m.addon_of = "acme.host";
    EXPECT_FALSE(manifest_is_data_addon(m));
    m.addon_kind = "Data";
    EXPECT_FALSE(manifest_is_data_addon(m));
    m.addon_kind = "data";
    EXPECT_TRUE(manifest_is_data_addon(m));
}

}  // namespace validate_test
}  // namespace velorn::core::ext
