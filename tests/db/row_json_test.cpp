// Rows of PostgreSQL's row_to_json read into trees, as a hostile server may send them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/db/row_json.hpp"

namespace velorn::core::db {
namespace row_json_test {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PgRowJson, ARowNestedPastTheReadersLimitDoesNotRead) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {R"({"a":1,"j":[[1]]})", R"({"a":1,"j":[[1]]})"},
        {R"({"j":)" + nested(k_json_max_depth - 1) + "}", R"({"j":)" + nested(k_json_max_depth - 1) + "}"},
        {R"({"j":)" + nested(k_json_max_depth) + "}", "null"},
        {R"({"j":)" + nested(1'000'000) + "}", "null"},  // no server of ours nests this deep
    };
    for (const auto& c : cases) {
        // Written on a thread with the application's stack, as the answer is.
        std::string written;
        auto worker = NamedThread::spawn("row-json-test", [&] { written = parse_pg_row(c.text).dump(); });
        ASSERT_TRUE(worker);
        worker->join();
        EXPECT_EQ(written, c.want) << c.text.substr(0, 40);
    }
}

}  // namespace row_json_test
}  // namespace velorn::core::db
