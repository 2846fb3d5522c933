#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/absorb_export.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext/pkg/ext_service_fixture.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class AbsorbExport : public ExtServiceTest {
  protected:
    const std::string h16 = "0123456789abcdef";
    const std::string h128 = std::string(128, 'b');
    const std::string upper = "ABCDEF0123456789";

    void offer(const std::string& body, const json& blocks) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/export",
                                   json{{"id", "acme.notes-plus"}, {"body", body}, {"blocks", blocks}}.dump()));
    }
    std::expected<std::string, app::ext::AbsorbError> absorb(const std::string& id = "acme.notes-plus",
                                                             const app::ext::AbsorbLimits& limits = {}) {
        return app::ext::ext_absorb_export_run(*state, *client, id, limits);
    }
    static std::string doc_of(const std::vector<std::string>& hashes) {
        json blocks = json::array();
        for (const auto& h : hashes) blocks.push_back({{"hash", h}});
        return json{{"files", {{{"blocks", blocks}}}}}.dump();
    }
    fs::path folder() { return state->data_dir() / "absorbed" / "acme.notes-plus"; }
    std::vector<std::string> requested() {
        std::vector<std::string> out;
        for (const auto& r : service().requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
};

TEST_F(AbsorbExport, FetchesValidBlocksOnceAndStoresTheDocumentLast) {
    const std::string doc = json{{"files",
                                  {{{"blocks",
                                     {{{"hash", h16}}, {{"hash", h128}}, {{"hash", upper}}, {{"hash", "abcdef0123456789"}},
                                      {{"hash", std::string(15, 'a')}}, {{"hash", std::string(129, 'a')}},
                                      {{"hash", "0123456789abcdeg"}}, {{"hash", 12345}}}}},
                                   "not an object"}},
                                 {"extra", true}}
                                .dump();
    offer(doc, {{h16, "one"}, {h128, "two"}, {upper, "three"}});
    auto r = absorb();
    ASSERT_TRUE(r) << r.error().to_json();
    EXPECT_EQ(*r, folder().string());
    EXPECT_EQ(*core::fs::read_file(folder() / "export.json"), doc);
    EXPECT_EQ(*core::fs::read_file(folder() / "blocks" / "abcdef0123456789"), "three");
    const std::string base = "/api/ext/v1/installs/acme.notes-plus/export";
    EXPECT_EQ(requested(), (std::vector<std::string>{base, base + "/blocks/" + h16, base + "/blocks/" + h128,
                                                     base + "/blocks/" + upper}));
    for (const auto& q : service().requests()) EXPECT_EQ(q["headers"]["authorization"], "Bearer tok-ext");
}

TEST_F(AbsorbExport, AMissingBlockFailsAndTheNextCallResumes) {
    const std::string doc = json{{"files", {{{"blocks", {{{"hash", h16}}, {{"hash", h128}}}}}}}}.dump();
    offer(doc, {{h16, "one"}});
    auto r = absorb();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "export_failed");
    EXPECT_EQ(r.error().message, "blok " + h128 + ": HTTP 404");
    EXPECT_TRUE(fs::exists(folder() / "blocks" / h16));
    EXPECT_FALSE(fs::exists(folder() / "export.json"));
    offer(doc, {{h16, "one"}, {h128, "two"}});
    service().clear_requests();
    ASSERT_TRUE(absorb());
    EXPECT_EQ(requested().size(), 2u);  // the document and the block still missing
}

TEST_F(AbsorbExport, RefusalsTable) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string id;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"upper-case id", [] {}, "Acme.notes", "bad_request", "geçersiz uzantı kimliği"},
        {"id without a dot", [] {}, "acmenotes", "bad_request", "geçersiz uzantı kimliği"},
        {"signed out", [&] { state->token.assign(""); }, "acme.notes-plus", "unauthorized", "oturum yok"},
        {"no export", [] {}, "acme.notes-plus", "export_failed", "export yok"},
        {"HTML refusal",
         [&] { service().set_faults(json{{"path", "/api/ext/v1/installs/*"}, {"status", 404}, {"body", "x"}}); },
         "acme.notes-plus", "export_failed", "HTTP 404"},
        {"not JSON", [&] { offer("{nope", json::object()); }, "acme.notes-plus", "export_failed", ""},
    };
    for (const auto& c : cases) {
        service().clear_faults();
        state->token.assign("tok-ext");
        c.arrange();
        service().clear_requests();
        auto r = absorb(c.id);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
        if (c.code == "bad_request" || c.code == "unauthorized") {
            EXPECT_TRUE(requested().empty()) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(folder() / "export.json"));
}

TEST_F(AbsorbExport, TooManyBlocksIsRefusedBeforeAnyBlockIsFetched) {
    const json bodies = {{h16, "one"}, {h128, "two"}, {upper, "three"}};
    offer(doc_of({h16, h128, h16}), bodies);
    ASSERT_TRUE(absorb("acme.notes-plus", {.max_blocks = 2}));  // a block listed twice counts once
    fs::remove_all(folder());
    offer(doc_of({h16, h128, upper}), bodies);
    service().clear_requests();
    auto r = absorb("acme.notes-plus", {.max_blocks = 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "export_failed");
    EXPECT_EQ(r.error().message, "dışa aktarım 2 bloktan fazla");
    EXPECT_EQ(requested().size(), 1u);
    EXPECT_FALSE(fs::exists(folder() / "blocks" / h16));
    EXPECT_FALSE(fs::exists(folder() / "export.json"));
}

TEST_F(AbsorbExport, TooManyBytesRemovesTheBlocksThisCallWroteSaveTheStoredExports) {
    const app::ext::AbsorbLimits limits{.max_total_bytes = 8};
    offer(doc_of({h16}), {{h16, "one"}});
    ASSERT_TRUE(absorb("acme.notes-plus", limits));
    const std::string stored = *core::fs::read_file(folder() / "export.json");
    fs::remove(folder() / "blocks" / h16);  // lost since: this call writes it again, the stored export keeps it
    offer(doc_of({h16, h128, upper}), {{h16, "one"}, {h128, "two"}, {upper, "three"}});
    auto r = absorb("acme.notes-plus", limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "export_failed");
    EXPECT_EQ(r.error().message, "dışa aktarım blokları toplam 8 bayttan büyük");
    EXPECT_TRUE(fs::exists(folder() / "blocks" / h16));
    EXPECT_FALSE(fs::exists(folder() / "blocks" / h128));
    EXPECT_FALSE(fs::exists(folder() / "blocks" / "abcdef0123456789"));
    EXPECT_EQ(*core::fs::read_file(folder() / "export.json"), stored);
    // Blocks kept from earlier calls count too.
    offer(doc_of({h16, h128}), {{h16, "one"}, {h128, "two"}});
    ASSERT_TRUE(absorb("acme.notes-plus", limits));
    offer(doc_of({h16, h128, upper}), {{h16, "one"}, {h128, "two"}, {upper, "3"}});
    r = absorb("acme.notes-plus", {.max_total_bytes = 6});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "dışa aktarım blokları toplam 6 bayttan büyük");
    EXPECT_TRUE(fs::exists(folder() / "blocks" / h128));
}

TEST_F(AbsorbExport, DocumentWithoutFilesMakesAnEmptyBlocksFolder) {
    offer(R"({"files":[]})", json::object());
    ASSERT_TRUE(absorb());
    EXPECT_TRUE(fs::is_empty(folder() / "blocks"));
    EXPECT_EQ(*core::fs::read_file(folder() / "export.json"), R"({"files":[]})");
}

}  // namespace
}  // namespace velorn::test_ext_pkg
