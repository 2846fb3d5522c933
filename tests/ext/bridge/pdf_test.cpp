#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/ext/pdf/document.hpp"
#include "app/src/ext/pdf/glyph_text.hpp"
#include "app/src/ext/pdf/state.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test_ext_bridge {
namespace pdf_test {

using namespace std::chrono_literals;
using app::ext::Affine;
using app::ext::collect_glyph;
using app::ext::GlyphPoint;
using app::ext::PdfTextCollector;

std::string file_b64(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return core::secret_store::b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A glyph of size `s` at (x, y) in page space (y down), its box estimated.
void glyph(PdfTextCollector& c, const char* text, double x, double y, double s = 12) {
    collect_glyph(c, text ? std::optional<std::string>(text) : std::nullopt, Affine{},
                  Affine{s / 1000, 0, 0, s / 1000, x, y}, nullptr);
}

TEST(PdfGlyphText, RunsGapsAndLimits) {
    PdfTextCollector c;
    glyph(c, nullptr, 0, 100);
    EXPECT_TRUE(c.runs.empty());
    // "Hello": gaps under a quarter of the size join without a blank.
    double x = 10;
    for (const char* g : {"H", "e", "l", "l", "o"}) glyph(c, g, x, 100), x += 6.5;
    ASSERT_EQ(c.runs.size(), 1u);
    EXPECT_EQ(c.runs[0].text, "Hello");
    EXPECT_DOUBLE_EQ(c.runs[0].right, 10 + 4 * 6.5 + 6);
    // A 5-point gap: one blank inserted; a blank glyph after it adds its own.
    glyph(c, "w", c.runs[0].right + 5, 100);
    EXPECT_EQ(c.runs[0].text, "Hello w");
    glyph(c, " ", c.runs[0].right + 5, 100);
    EXPECT_EQ(c.runs[0].text, "Hello w ");
    glyph(c, " ", c.runs[0].right, 100);
    EXPECT_EQ(c.runs[0].text, "Hello w  ");
    // Far to the right, the next line, a smaller size, back to the start: new runs.
    glyph(c, "a", c.runs.back().right + 14.4, 100);
    EXPECT_EQ(c.runs.size(), 2u);
    glyph(c, "b", c.runs.back().right, 104);
    EXPECT_EQ(c.runs.size(), 3u);
    glyph(c, "c", c.runs.back().right, 104, 12 * 0.7);
    EXPECT_EQ(c.runs.size(), 4u);
    glyph(c, "d", c.runs.back().left - 5, 104, 12 * 0.7);
    EXPECT_EQ(c.runs.size(), 5u);
    // NaN never joins.
    glyph(c, "n", std::nan(""), 100);
    EXPECT_EQ(c.runs.size(), 6u);

    // An outline gives the box; an empty outline falls back to the estimate.
    PdfTextCollector o;
    const std::vector<GlyphPoint> square{{0, 0}, {500, -700}};
    collect_glyph(o, "X", Affine{}, Affine{0.012, 0, 0, 0.012, 10, 100}, &square);
    EXPECT_DOUBLE_EQ(o.runs[0].right, 16);
    EXPECT_DOUBLE_EQ(o.runs[0].top, 100 - 8.4);
    const std::vector<GlyphPoint> empty;
    collect_glyph(o, " ", Affine{}, Affine{0.012, 0, 0, 0.012, 16.5, 100}, &empty);
    EXPECT_DOUBLE_EQ(o.runs[0].right, 16.5 + 6);

    // 50,001 runs at most.
    PdfTextCollector full;
    for (int i = 0; i < 50'010; ++i) glyph(full, "z", 0, i * 100.0);
    EXPECT_EQ(full.runs.size(), 50'001u);

    // A line that keeps joining glyphs stops growing at the page's text budget.
    PdfTextCollector line;
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 20; ++i) glyph(line, mib.c_str(), i * 6.5, 100);
    ASSERT_EQ(line.runs.size(), 1u);
    EXPECT_EQ(line.runs[0].text.size(), app::ext::k_pdf_text_bytes_max - mib.size());

    // Items: blank runs left out, numbers rounded.
    PdfTextCollector items;
    glyph(items, " ", 0, 10);
    glyph(items, "q", 1000.125, 20.125);
    EXPECT_EQ(app::ext::pdf_text_items(items).dump(),
              R"([{"str":"q","x":1000.13,"y":8.13,"w":6.0,"h":12.0,"fontSize":12.0,"baseline":20.13}])");
}

// What the bytes declare, read loosely: object numbers, sizes, subsections and index ranges count;
// references, lengths and entries do not.
TEST(PdfPages, DeclaredObjects) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"", 0},
        {"12 0 obj\n<< /Length 99999999 /Next 5000 0 R >>\nendobj", 13},
        {"xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \ntrailer\n<< /Root 1 0 R >>", 6},
        {"xref\n0 1\n0000000000 65535 f \n40 2\n0000000009 00000 n \n", 42},
        {"xref\n0 1\n0000000000 65535 f \n7000 3\ntrailer", 7003},
        {"trailer\n<</Size 3000000/Root 1 0 R>>", 3'000'000},
        {"<< /Type /XRef /Index [0 5 100 2] /W [1 4 1] >>", 102},
        {"99999999999999999999999 0 obj", UINT64_MAX},
    };
    for (const auto& [text, declared] : cases) EXPECT_EQ(app::ext::pdf_declared_objects(text), declared) << text;
}

TEST(PdfPages, SizesScalesAndTitles) {
    using app::ext::pdf_display_size;
    EXPECT_EQ(pdf_display_size({0, 0, 200, 300}, {0, 0, 200, 300}, 0), (std::pair<float, float>{200, 300}));
    EXPECT_EQ(pdf_display_size({0, 0, 200, 300}, {0, 0, 200, 300}, 90), (std::pair<float, float>{300, 200}));
    EXPECT_EQ(pdf_display_size({0, 0, 200, 300}, {300, 300, 400, 400}, 0), (std::pair<float, float>{595.2756f, 841.8898f}));
    EXPECT_EQ(pdf_display_size({0, 0, 0.5, 300}, {0, 0, 0.5, 300}, 0), (std::pair<float, float>{1.0f, 300}));

    using app::ext::pdf_render_scale;
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, 0, {}), 1);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, -2, {}), 1);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, std::numeric_limits<float>::infinity(), {}), 1);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, 20, {}), 8);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, 2, 50.0f), 0.5f);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, 2, 0.0f), 2);
    EXPECT_FLOAT_EQ(pdf_render_scale(100, 100, 2, 500.0f), 2);
    EXPECT_NEAR(pdf_render_scale(10000, 10000, 1, {}), 0.632456, 1e-5);
    EXPECT_FLOAT_EQ(pdf_render_scale(1000000, 1, 0.001f, {}), 0.01f);

    using app::ext::pdf_title_text;
    EXPECT_EQ(pdf_title_text(std::string("\xFE\xFF\x00\x41\xD8\x3D\xDE\x00\x00", 9)).value_or("-"), "A\xF0\x9F\x98\x80");
    EXPECT_EQ(pdf_title_text(std::string("\xFE\xFF\xD8\x00\x00\x42", 6)).value_or("-"), "\xEF\xBF\xBD" "B");
    EXPECT_EQ(pdf_title_text("Caf\xE9").value_or("-"), "Caf\xC3\xA9");
    EXPECT_EQ(pdf_title_text("Ba\xC5\x9Fl\xC4\xB1k").value_or("-"), "Ba\xC5\x9Fl\xC4\xB1k");
    EXPECT_FALSE(pdf_title_text(" \t "));
}

class Pdf : public BridgeTest {
  protected:
    static inline std::unique_ptr<test::TempDir> s_dir;
    static void SetUpTestSuite() {
        BridgeTest::SetUpTestSuite();
        s_dir = std::make_unique<test::TempDir>();
        const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/ext/bridge/make_pdfs.py";
        const std::string cmd = "/usr/bin/python3 " + script + " " + s_dir->path().string();
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "making the test PDFs failed (python3-reportlab, qpdf)";
    }
    static void TearDownTestSuite() {
        s_dir.reset();
        BridgeTest::TearDownTestSuite();
    }
    static std::string b64_of(const char* name) { return file_b64(s_dir->path() / name); }

    OJson pdf(const std::string& ext_id, const std::string& method, const OJson& args) {
        auto a = ext_call(ext_id, method, args);
        return OJson::parse(a.json);
    }
};

TEST_F(Pdf, OpenInfoTextAndRender) {
    auto opened = pdf("acme.plain", "pdf.open", OJson{{"base64", b64_of("text.pdf")}});
    ASSERT_TRUE(opened.contains("docId")) << opened.dump();
    const std::string id = opened["docId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(opened["pages"], 2);
    EXPECT_EQ(opened["encrypted"], false);
    EXPECT_EQ(opened["title"], "Rapor 2024");
    EXPECT_EQ(opened["pageSizes"].dump(), R"([{"w":595.2755737304688,"h":841.8897705078125},{"w":300.0,"h":500.0}])");

    const auto text = pdf("acme.plain", "pdf.text", OJson{{"docId", id}});
    ASSERT_EQ(text.size(), 2u) << text.dump();
    EXPECT_EQ(text[0]["str"], "Hello world");
    EXPECT_EQ(text[0]["x"], 72.0);
    EXPECT_NEAR(text[0]["baseline"].get<double>(), 841.89 - 720, 0.01);
    EXPECT_EQ(text[0]["fontSize"], 12.0);
    EXPECT_EQ(text[1]["str"], "Second line");
    // The second page is turned a quarter: its line runs down the display, one run per glyph.
    EXPECT_GT(pdf("acme.plain", "pdf.text", OJson{{"docId", id}, {"page", 1}}).size(), 1u);
    EXPECT_EQ(pdf("acme.plain", "pdf.text", OJson{{"docId", id}, {"page", 2}}).dump(),
              R"j({"code":"bad_request","message":"sayfa yok"})j");

    const auto png = pdf("acme.plain", "pdf.render", OJson{{"docId", id}, {"scale", 2}, {"page", -1}});
    EXPECT_EQ(png["width"], 1190);
    EXPECT_EQ(png["height"], 1683);
    EXPECT_EQ(png["contentType"], "image/png");
    auto bytes = core::secret_store::b64_decode(png["base64"].get<std::string>());
    ASSERT_TRUE(bytes && bytes->size() > 8);
    EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG");
    const auto webp = pdf("acme.plain", "pdf.render", OJson{{"docId", id}, {"format", "webp"}, {"maxWidth", 100}});
    EXPECT_EQ(webp["contentType"], "image/webp");
    EXPECT_EQ(webp["width"], 100);
    EXPECT_EQ(pdf("acme.plain", "pdf.render", OJson{{"docId", id}, {"format", "WEBP"}, {"scale", "2"}})["width"], 595);

    // Another extension does not see the document; a closed one is gone.
    EXPECT_EQ(pdf("acme.bridge", "pdf.info", OJson{{"docId", id}})["code"], "not_found");
    EXPECT_EQ(ext_call("acme.plain", "pdf.close", OJson{{"docId", id}}).json, "null");
    EXPECT_EQ(ext_call("acme.plain", "pdf.close", OJson{{"docId", id}}).json, "null");
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", id}}).dump(),
              R"j({"code":"not_found","message":"PDF oturumu yok (kapatıldı ya da düştü)"})j");
}

TEST_F(Pdf, HostileDocumentsAndArguments) {
    struct Case {
        OJson args;
        std::string answer;
    };
    std::string truncated = b64_of("text.pdf");
    {
        auto raw = core::secret_store::b64_decode(truncated);
        raw->resize(raw->size() / 3);
        truncated = core::secret_store::b64_encode(*raw);
    }
    for (const auto& c : std::vector<Case>{
             {OJson{{"base64", b64_of("locked.pdf")}}, R"j({"code":"pdf_encrypted","message":"PDF şifreli ya da parola yanlış"})j"},
             {OJson{{"base64", b64_of("locked.pdf")}, {"password", "yanlış"}},
              R"j({"code":"pdf_encrypted","message":"PDF şifreli ya da parola yanlış"})j"},
             {OJson{{"base64", core::secret_store::b64_encode(std::vector<std::uint8_t>{'h', 'i'})}},
              R"j({"code":"pdf_invalid","message":"PDF okunamadı"})j"},
             {OJson{{"base64", "eA"}}, R"j({"code":"bad_request","message":"base64 geçersiz"})j"},
             {OJson{{"docId", 5}}, R"j({"code":"bad_request","message":"PDF baytları ya da docId gerekli"})j"},
             {OJson::array(), R"j({"code":"bad_request","message":"PDF baytları ya da docId gerekli"})j"},
             // Millions of pages declared in a few hundred bytes: refused before any page is listed.
             {OJson{{"base64", b64_of("declared-pages.pdf")}}, R"j({"code":"too_large","message":"PDF 100.000 sayfadan uzun"})j"},
         })
        EXPECT_EQ(pdf("acme.plain", "pdf.info", c.args).dump(), c.answer) << c.args.dump().substr(0, 60);
    // A damaged cross-reference that declares tens of millions of objects in a few hundred bytes is
    // refused before poppler sizes its table; other damage is repaired or refused, never a crash.
    for (const char* name : {"xref-subsection.pdf", "xref-tail.pdf", "xref-size.pdf", "repair-number.pdf", "xref-stream.pdf"})
        EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of(name)}}).dump(),
                  R"j({"code":"too_large","message":"PDF 4.194.304 nesneden fazlasını bildiriyor"})j")
            << name;
    for (const char* name : {"prev-loop.pdf", "kids-loop.pdf", "length-long.pdf", "length-self.pdf"}) {
        const auto answer = pdf("acme.plain", "pdf.text", OJson{{"base64", b64_of(name)}});
        EXPECT_TRUE(answer.is_array() || answer["code"] == "pdf_invalid") << name << ": " << answer.dump();
    }
    // A truncated file is either repaired or refused, never a crash.
    const auto cut = pdf("acme.plain", "pdf.info", OJson{{"base64", truncated}});
    EXPECT_TRUE(cut.contains("pages") || cut["code"] == "pdf_invalid") << cut.dump();
    EXPECT_EQ(pdf("acme.plain", "pdf.nope", OJson::object())["message"], "bilinmeyen yöntem: pdf.nope");

    // The right password opens it; later calls by docId need none.
    auto locked = pdf("acme.plain", "pdf.open", OJson{{"base64", b64_of("locked.pdf")}, {"password", "gizli"}});
    ASSERT_TRUE(locked.contains("docId")) << locked.dump();
    EXPECT_EQ(locked["encrypted"], false);
    EXPECT_EQ(pdf("acme.plain", "pdf.text", OJson{{"docId", locked["docId"]}, {"password", "x"}})[0]["str"], "Hello world");

    // Titles in each encoding, boxes apart, the size limits, hidden annotations.
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of("title-utf16.pdf")}})["title"], "Çizim ☃");
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of("title-utf8.pdf")}})["title"], "Başlık");
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of("title-latin1.pdf")}})["title"], "Café");
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of("title-blank.pdf")}})["title"], nullptr);
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", b64_of("apart.pdf")}})["pageSizes"].dump(),
              R"([{"w":595.2755737304688,"h":841.8897705078125}])");
    EXPECT_EQ(pdf("acme.plain", "pdf.render", OJson{{"base64", b64_of("wide.pdf")}}).dump(),
              R"j({"code":"bad_request","message":"sayfa çok büyük"})j");
    const auto huge = pdf("acme.plain", "pdf.render", OJson{{"base64", b64_of("huge.pdf")}, {"format", "webp"}});
    EXPECT_EQ(huge["width"], 6324);
    EXPECT_EQ(huge["height"], 6324);
    EXPECT_EQ(pdf("acme.plain", "pdf.text", OJson{{"base64", b64_of("annotated.pdf")}}).size(), 1u);
    EXPECT_EQ(pdf("acme.plain", "pdf.text", OJson{{"base64", b64_of("annotated.pdf")}})[0]["str"], "SHOWN");
}

// A document that asks, when opened, shown or clicked, to run a program, run its scripts and open
// file: and other addresses: it is read and drawn, and none of it is done.
TEST_F(Pdf, ActionsOfADocumentRunAndOpenNothing) {
    const auto opened = pdf("acme.plain", "pdf.open", OJson{{"base64", b64_of("actions.pdf")}});
    ASSERT_TRUE(opened.contains("docId")) << opened.dump();
    EXPECT_EQ(opened["pages"], 1);
    const auto text = pdf("acme.plain", "pdf.text", OJson{{"docId", opened["docId"]}});
    ASSERT_EQ(text.size(), 1u) << text.dump();
    EXPECT_EQ(text[0]["str"], "ACTIONS");
    const auto png = pdf("acme.plain", "pdf.render", OJson{{"docId", opened["docId"]}});
    EXPECT_EQ(png["contentType"], "image/png") << png.dump().substr(0, 200);
    EXPECT_EQ(png["width"], 200);
    EXPECT_EQ(ext_call("acme.plain", "pdf.close", OJson{{"docId", opened["docId"]}}).json, "null");
    EXPECT_TRUE(harness->shell().opened_paths().empty());
    EXPECT_FALSE(std::filesystem::exists(s_dir->path() / "launched")) << "the program the document names was run";
}

TEST_F(Pdf, EvictionBudgetAndTimeouts) {
    const std::string doc = b64_of("title-utf8.pdf");
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(pdf("acme.plain", "pdf.open", OJson{{"base64", doc}})["docId"]);
    // Using the first makes the second the oldest: the fifth opening evicts that one.
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", ids[0]}})["pages"], 1);
    const std::string fifth = pdf("acme.plain", "pdf.open", OJson{{"docId", ids[0]}})["docId"];
    EXPECT_NE(fifth, ids[0]);
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", ids[1]}})["code"], "not_found");
    for (const auto& id : {ids[0], ids[2], ids[3], fifth})
        EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", id}})["pages"], 1) << id;

    // The budget: 200 MiB per extension in flight.
    auto pdf_state = harness->app().states().get<app::ext::PdfState>();
    ASSERT_TRUE(pdf_state);
    {
        auto held = app::ext::pdf_reserve(pdf_state, "acme.plain", 209'715'200);
        ASSERT_TRUE(held);
        EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", fifth}}).dump(),
                  R"j({"code":"busy","message":"Çok fazla PDF işi bekliyor; öncekiler bitince yeniden dene"})j");
        EXPECT_FALSE(pdf("acme.bridge", "pdf.info", OJson{{"base64", doc}}).contains("code"));
    }
    EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"docId", fifth}})["pages"], 1);

    // A job past its time: the caller hears "timeout", the renderer stops and the slot comes back.
    pdf_state->limits.job_wait = 1ms;
    EXPECT_EQ(pdf("acme.plain", "pdf.render", OJson{{"base64", b64_of("huge.pdf")}, {"scale", 8}}).dump(),
              R"j({"code":"timeout","message":"PDF işleme zaman aşımına uğradı"})j");
    pdf_state->limits.job_wait = 10s;
    pdf_state->limits.slot_wait = 5s;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pdf("acme.plain", "pdf.info", OJson{{"base64", doc}})["pages"], 1);
    // The cancelled job gives its reservation back when it stops.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard lock(pdf_state->budget.mutex);
            if (pdf_state->budget.total == 0) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cancelled render kept its reservation";
        std::this_thread::sleep_for(5ms);
    }

    // An extension that is gone loses its documents.
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.plain").enabled = false;
    }
    (void)pdf("acme.bridge", "pdf.info", OJson{{"base64", doc}});
    std::lock_guard lock(pdf_state->registry.mutex);
    EXPECT_TRUE(pdf_state->registry.map.empty());
}

// What a user opened (the bytes and the password) does not stay in memory after the sign-out, nor
// wait for a later PDF call to go.
TEST_F(Pdf, ASignOutDropsTheDocumentsAtOnce) {
    auto pdf_state = harness->app().states().get<app::ext::PdfState>();
    ASSERT_TRUE(pdf_state);
    ASSERT_TRUE(pdf("acme.plain", "pdf.open", OJson{{"base64", b64_of("locked.pdf")}, {"password", "gizli"}})
                    .contains("docId"));
    ASSERT_TRUE(call("ext_session", OJson{{"token", ""}, {"api", service().base_url()}, {"userId", nullptr}}).resolved);
    std::lock_guard lock(pdf_state->registry.mutex);
    EXPECT_TRUE(pdf_state->registry.map.empty());
    EXPECT_TRUE(pdf_state->registry.lru.empty());
}

// Text extraction reads the cancel flag as rendering does: two pages of endless text past their time
// give both job slots back at once, so other extensions' documents are served.
TEST_F(Pdf, TextPastItsTimeGivesItsSlotBack) {
    auto pdf_state = harness->app().states().get<app::ext::PdfState>();
    ASSERT_TRUE(pdf_state);
    const auto limits = pdf_state->limits;
    const std::string endless = b64_of("endless-text.pdf");
    // Long enough for the document to load, so that the time runs out while the page is read.
    pdf_state->limits.job_wait = 500ms;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(pdf("acme.plain", "pdf.text", OJson{{"base64", endless}}).dump(),
                  R"j({"code":"timeout","message":"PDF işleme zaman aşımına uğradı"})j");
    pdf_state->limits.job_wait = 10s;
    pdf_state->limits.slot_wait = 10s;
    EXPECT_EQ(pdf("acme.bridge", "pdf.info", OJson{{"base64", b64_of("text.pdf")}})["pages"], 2);
    pdf_state->limits = limits;
}

// Calls waiting for a job slot or for their job hold no thread of the blocking pool, which the whole
// application shares: a flood of one extension's calls on a document whose jobs run until their time is
// up leaves the pool free for other work at once, and every call of the flood is still answered.
TEST_F(Pdf, WaitingCallsHoldNoBlockingThread) {
    auto pdf_state = harness->app().states().get<app::ext::PdfState>();
    ASSERT_TRUE(pdf_state);
    const auto limits = pdf_state->limits;
    const auto opened = pdf("acme.plain", "pdf.open", OJson{{"base64", b64_of("endless-text.pdf")}});
    ASSERT_TRUE(opened.contains("docId")) << opened.dump();
    pdf_state->limits.job_wait = 3s;
    pdf_state->limits.slot_wait = 5s;
    // More calls than the pool has threads.
    std::vector<test::SentCall> flood;
    for (int i = 0; i < 80; ++i) {
        shell::InvokeCall c;
        c.command = "ext_call";
        c.window_label = "main";
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}};
        c.body = OJson{{"extId", "acme.plain"}, {"method", "pdf.text"}, {"args", {{"docId", opened["docId"]}}}}.dump();
        flood.push_back(harness->shell().begin(std::move(c)));
    }
    auto ran = std::make_shared<std::promise<bool>>();
    auto ran_at = ran->get_future();
    // Every call of the flood has its source (each holds a unit of the budget) or waits for a thread.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        {
            std::lock_guard lock(pdf_state->budget.mutex);
            if (pdf_state->budget.total >= 64) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood's calls did not start";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(harness->app().runtime().blocking().post([&flood, ran] {
        ran->set_value(std::none_of(flood.begin(), flood.end(), [](const test::SentCall& s) { return s.answered(); }));
    }));
    ASSERT_EQ(ran_at.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(ran_at.get()) << "other work of the pool waited for the flood's calls";
    for (auto& s : flood) {
        const auto a = s.wait();
        const std::string code = OJson::parse(a.json.empty() ? "{}" : a.json).value("code", "");
        EXPECT_TRUE(code == "timeout" || code == "busy") << a.json;
    }
    pdf_state->limits = limits;
    EXPECT_EQ(pdf("acme.bridge", "pdf.info", OJson{{"base64", b64_of("text.pdf")}})["pages"], 2);
}

}  // namespace pdf_test
}  // namespace velorn::test_ext_bridge
