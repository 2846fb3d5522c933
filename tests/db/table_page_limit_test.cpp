// A server that ignores a table page's LIMIT fills the page up to the limit and no further.

#include <gtest/gtest.h>

#include "core/src/db/db_ops.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::core::db {
namespace table_page_limit_test {

using namespace std::chrono_literals;

TEST(TablePageLimit, RowsPastTheLimitAServerSendsAreNotKept) {
    auto fake = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_postgres.py", "50000"});
    ASSERT_TRUE(fake) << fake.error().text();
    auto first = (*fake)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());

    DbState state;
    DbOpenRequest req;
    req.session_id = "fake";
    req.db_type = "postgresql";
    req.host = "127.0.0.1";
    req.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
    req.database = "db";
    req.username = "alice";
    req.ssl_mode = "disable";
    ASSERT_TRUE(db_open_session(state, req));
    for (const std::int64_t limit : {0, 1, 25}) {
        auto page = db_table_rows(state, "fake", "public", "t", limit, 0);
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->rows.size(), static_cast<std::size_t>(limit));
    }
    db_close_session(state, "fake");
}

}  // namespace table_page_limit_test
}  // namespace velorn::core::db
