// Answers sent early as runs of rows, in a real web view: the bridge parses each run as it arrives, and
// the promise gets the value JSON.parse gives for the whole text, or the rejection the whole answer gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace {

using test::GtkHarness;

constexpr const char* k_head = "{\"columns\":[\"a\"],\"rows\":[\n";
constexpr const char* k_end = "],\"affected\":null,\"total\":null}";

// How an answer ends after its early pieces.
enum class End { Resolve, Reject, Drop };

struct Answer {
    std::vector<std::string> early;  // each ends in a newline
    std::string last;                // the rest (End::Resolve) or the rejection's JSON (End::Reject)
    End end = End::Resolve;
    bool rows = true;  // announced as rows
};

// Runs of rows after the head, one early piece a run; the last run ends the answer.
Answer in_runs(const std::vector<std::vector<std::string>>& runs) {
    Answer a;
    std::string piece = k_head;
    bool first = true;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const auto& row : runs[r]) piece += (std::exchange(first, false) ? "" : ",") + row;
        if (r + 1 == runs.size()) break;
        a.early.push_back(piece + '\n');
        piece.clear();
    }
    a.last = piece + k_end;
    return a;
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

std::map<std::string, Answer> answers() {
    // Characters of two, three and four bytes: the engine's reads (3968 bytes) end inside some of them.
    const std::string wide = "{\"a\":\"" + repeated("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 2000) + "\"}";
    const std::vector<std::string> hostile = {
        R"({"a":"line\nbreak\r\ttab"})", R"({"a":"],[{\"a\":1}],["})", R"({"a":"\"quoted\" \\ \\\""})",
        R"({"a":"\u00e9\ud83d\ude00\u2028\u2029"})", R"({"a":"nul\u0000byte"})", R"({"a":"\ud800 alone"})",
        R"({"a":{"nested":[1,[2,{"b":null}]]}})", R"({"__proto__":{"a":1},"a":-0})", R"({"a":1e400,"b":12345678901234567890})",
        wide,
    };
    std::map<std::string, Answer> out;
    out["hostile"] = in_runs({hostile, hostile, {wide, wide, wide}, hostile});
    out["empty"] = in_runs({{}, {}});
    out["one_row_early"] = in_runs({{R"({"a":1})"}, {}});
    out["one_row_last"] = in_runs({{}, {R"({"a":1})"}});
    out["one_piece"] = in_runs({{R"({"a":1})", R"({"a":2})"}});
    out["row_over_a_piece"] = in_runs({{R"({"a":0})"}, {"{\"a\":\"" + repeated("0123456789abcdef", 200000) + "\"}"},
                                       {R"({"a":2})"}});
    std::vector<std::vector<std::string>> many;
    for (int r = 0; r < 40; ++r) many.push_back({"{\"a\":" + std::to_string(2 * r) + "}", "{\"a\":" + std::to_string(2 * r + 1) + "}"});
    out["many_runs"] = in_runs(many);
    Answer whole = in_runs({hostile, hostile});
    whole.rows = false;
    out["not_announced"] = whole;

    Answer failed = in_runs({hostile, hostile});
    failed.end = End::Reject;
    failed.last = R"("error returned from database: division by zero")";
    out["fails_late"] = failed;
    Answer dropped = in_runs({hostile, hostile});
    dropped.end = End::Drop;
    out["dropped"] = dropped;
    Answer cut = in_runs({hostile, hostile});
    cut.last = R"(,{"a":1})";
    out["cut_short"] = cut;
    Answer garbled = in_runs({hostile, hostile});
    garbled.early.back().insert(std::strlen(k_head), "}");
    out["garbled_run"] = garbled;
    // Announced, but cut before the mark where its rows begin: nothing of it parses as rows.
    Answer headless;
    headless.early = {"{\"columns\":[\"a\"],\"ro"};
    out["cut_before_rows"] = headless;
    Answer bodiless;
    bodiless.early = {""};
    out["cut_before_anything"] = bodiless;
    return out;
}

class RowCommands final : public InvokeHandler {
  public:
    bool on_invoke(InvokeCall call) override {
        const auto it = m_answers.find(call.command);
        if (it == m_answers.end()) return false;
        const Answer& a = it->second;
        auto& r = *call.resolver;
        for (std::string piece : a.early) {
            if (r.resolve_early(piece, a.rows ? "rows" : "") != Resolver::Early::Sent) return true;
        }
        if (a.end == End::Resolve) r.resolve(a.last);
        if (a.end == End::Reject) r.reject(a.last);
        return true;  // End::Drop: the resolver goes with the call
    }

  private:
    std::map<std::string, Answer> m_answers = answers();
};

// The invoke() outcome and, from the same answer fetched whole, its header and JSON.parse of its text.
std::string page_both(const std::string& command) {
    return "const out = (v) => JSON.stringify(v);"
           "let got;"
           "try { got = ['value', out(await velorn.invoke('" + command + "'))]; }"
           "catch (e) { got = ['error', e instanceof Error ? e.name : out(e)]; }"
           "const r = await fetch('velorn-ipc://localhost/" + command + "', {method: 'POST', body: '{}'});"
           "const text = await r.text();"
           "let whole; try { whole = out(JSON.parse(text)); } catch (e) { whole = 'unparsed'; }"
           "return [got, r.headers.get('velorn-answer-rows'), whole];";
}

TEST(IpcRowsWindow, RowsParsedAsTheyComeGiveTheWholeTextsValue) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    static RowCommands commands;
    GtkHarness::HandlerLoan loan(*h, commands);
    ASSERT_TRUE(h->open(test::app_window("main")));

    for (const char* name : {"hostile", "empty", "one_row_early", "one_row_last", "one_piece", "row_over_a_piece",
                             "many_runs", "not_announced"}) {
        const auto got = nlohmann::json::parse(h->eval("main", page_both(name)).value_or("null"));
        ASSERT_TRUE(got.is_array()) << name;
        EXPECT_EQ(got[0][0], "value") << name << ": " << got[0][1].dump().substr(0, 200);
        const std::string streamed = got[0][1].dump(), whole = got[2].dump();
        const auto at = std::mismatch(streamed.begin(), streamed.end(), whole.begin(), whole.end()).first;
        EXPECT_TRUE(streamed == whole) << name << ": differs from the whole text's value at " << at - streamed.begin()
                                       << ": " << std::string(at, streamed.end()).substr(0, 200);
        const bool announced = std::string(name) != "not_announced" && std::string(name) != "one_piece";
        EXPECT_EQ(got[1], announced ? nlohmann::json("rows") : nlohmann::json()) << name;
    }
    // The whole answer's rejection, also when it comes after rows; a body that ends before its end rejects.
    struct Failing {
        const char* name;
        nlohmann::json error;
    };
    for (const auto& f : std::vector<Failing>{{"fails_late", R"("error returned from database: division by zero")"},
                                              {"dropped", R"("cancelled")"},
                                              {"cut_short", "SyntaxError"},
                                              {"garbled_run", "SyntaxError"},
                                              {"cut_before_rows", "SyntaxError"},
                                              {"cut_before_anything", "SyntaxError"}}) {
        const auto got = nlohmann::json::parse(h->eval("main", page_both(f.name)).value_or("null"));
        ASSERT_TRUE(got.is_array()) << f.name;
        EXPECT_EQ(got[0], nlohmann::json::array({"error", f.error})) << f.name;
    }
}

}  // namespace
}  // namespace velorn::shell
