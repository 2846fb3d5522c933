#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/sql_job.hpp"

namespace velorn::app::agent::jobs {
namespace job_args_test {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JobArgs, MaxRowsIsReadAndClamped) {
    struct Case {
        json args;
        std::int64_t want;
    };
    const std::vector<Case> cases = {
        {json::object(), 200},
        {{{"maxRows", 50}}, 50},
        {{{"maxRows", "50"}}, 50},
        {{{"maxRows", "+7"}}, 7},
        {{{"maxRows", 0}}, 1},
        {{{"maxRows", -3}}, 1},
        {{{"maxRows", "-3"}}, 1},
        {{{"maxRows", 10000}}, 5000},
        {{{"maxRows", 2.5}}, 200},
        {{{"maxRows", " 50"}}, 200},
        {{{"maxRows", "5x"}}, 200},
        {{{"maxRows", "+-5"}}, 200},
        {{{"maxRows", "+"}}, 200},
        {{{"maxRows", ""}}, 200},
        {{{"maxRows", true}}, 200},
        {{{"maxRows", nullptr}}, 200},
        {{{"maxRows", 18446744073709551615ull}}, 200},
        {{{"maxRows", "9223372036854775808"}}, 200},
        {{{"maxRows", "-9223372036854775808"}}, 1},
        {{{"maxRows", 1e3}}, 200},
        {json::array({1, 2}), 200},
        {json(), 200},
    };
    for (const auto& c : cases) EXPECT_EQ(job_max_rows(c.args), c.want) << c.args.dump();
    EXPECT_EQ(agent_arg_i64(json{{"n", "9223372036854775807"}}, "n"), INT64_MAX);
    EXPECT_EQ(agent_arg_i64(json{{"n", "-9223372036854775808"}}, "n"), INT64_MIN);
}

TEST(JobArgs, QueryAnswerCutsRowsAndKeepsColumnOrder) {
    std::vector<ordered_json> rows;
    for (int i = 0; i < 201; ++i) rows.push_back(ordered_json{{"b", i}, {"a", "x"}});
    rows[1] = ordered_json::array({1, 2});  // not an object: nulls
    auto answer = query_job_answer({"a", "b", "a"}, rows, rows.size(), std::nullopt, 200);
    EXPECT_EQ(answer["rows"].size(), 200u);
    EXPECT_EQ(answer["rowCount"], 201);
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["rows"][0], ordered_json::parse(R"(["x",0,"x"])"));
    EXPECT_EQ(answer["rows"][1], ordered_json::parse("[null,null,null]"));
    EXPECT_FALSE(answer.contains("affected"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "rowCount", "truncated"}));

    auto exact = query_job_answer({"a"}, {ordered_json{{"a", 1}}}, 1, 3u, 1);
    EXPECT_EQ(exact["truncated"], false);
    EXPECT_EQ(exact["affected"], 3);
    EXPECT_EQ(exact.dump(), R"({"columns":["a"],"rows":[[1]],"rowCount":1,"truncated":false,"affected":3})");
}

TEST(JobArgs, AQueryJobWithoutATextQueryFailsBeforeConnecting) {
    core::db::ReadOnlyQuery query;
    core::db::SqlConnectParams nowhere;  // never reached
    for (const json& args : {json::object(), json{{"query", 12}}, json(), json::array()}) {
        auto r = agent_read_query(query, nowhere, args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error().text(), "query yok");
    }
}

}  // namespace job_args_test
}  // namespace velorn::app::agent::jobs
