#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/src/agent/policy/policy.hpp"

namespace sql_policy_test {

using velorn::app::agent::policy::agent_sql_policy;

struct Case {
    std::string sql;
    std::optional<std::string> code;  // none: passes as a read
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto got = agent_sql_policy(c.sql);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.code) << "text: " << c.sql;
    }
}

const std::optional<std::string> pass;
const std::optional<std::string> unparsed = "unparsed";
const std::optional<std::string> multiple = "multiple_statements";
const std::optional<std::string> not_ro = "not_read_only";
const std::optional<std::string> unknown_fn = "unknown_function";

TEST(SqlPolicy, StatementsAndTheirEnds) {
    check({
        {"SELECT 1;", pass},
        {"select 1 ;;", pass},
        {"; SELECT 1", multiple},
        {"SELECT 1; SELECT 2", multiple},
        {"SELECT 1;;SELECT 2;", multiple},
        {"", not_ro},
        {" \t\r\n\f", not_ro},
        {";", not_ro},
        {"-- note", not_ro},
        {"/* note */", not_ro},
        {"SELECT * FROM t WHERE a = 'it''s'", pass},
        {"SELECT 'a;b'", pass},
        {"SELECT \"a;b\" FROM t", pass},
        {"SELECT `a;b` FROM t", pass},
        {"(SELECT 1) UNION (SELECT 2)", pass},
        {"(VALUES (1))", not_ro},
        {"VALUES (1), (2)", pass},
        {"TABLE t", pass},
        {"SHOW search_path", pass},
        {"DESC t", pass},
        {"describe t", pass},
        {"WITH x AS (SELECT 1 AS a) SELECT a FROM x", pass},
        {"EXPLAIN SELECT 1", pass},
        {"EXPLAIN ANALYZE SELECT 1", not_ro},
        {"SELECT count(*), now() FROM t WHERE id IN (1, 2)", pass},
        {"SELECT 1.5e3, 0x1F, .5", pass},
        {"SELECT update_time FROM t", pass},
        {"SELECT 'DELETE' FROM t", pass},
    });
}

TEST(SqlPolicy, StatementsThatWriteLockOrChangeSettings) {
    check({
        {"INSERT INTO t VALUES (1)", not_ro},
        {"UPDATE t SET a = 1", not_ro},
        {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", not_ro},
        {"SELECT * FROM t FOR UPDATE", not_ro},
        {"SELECT * FROM t FOR SHARE", not_ro},
        {"SELECT * FROM t LOCK IN SHARE MODE", not_ro},
        {"SELECT * INTO new_t FROM t", not_ro},
        {"SELECT 1 INTO OUTFILE '/tmp/x'", not_ro},
        {"SELECT 1 INTO DUMPFILE '/tmp/x'", not_ro},
        {"SELECT comment FROM posts", not_ro},
        {"SELECT a AS set FROM t", not_ro},
        {"SET default_transaction_read_only = off", not_ro},
        {"SET TRANSACTION READ WRITE", not_ro},
        {"BEGIN READ WRITE", not_ro},
        {"START TRANSACTION READ WRITE", not_ro},
        {"COMMIT", not_ro},
        {"ROLLBACK", not_ro},
        {"SHOW x; SET y = 1", multiple},
        {"SELECT NEXT VALUE FOR s", not_ro},
        {"EXPLAIN (ANALYZE) DELETE FROM t", not_ro},
        {"EXPLAIN UPDATE t SET a = 1", not_ro},
        {"DESC DELETE FROM t", not_ro},
        {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", not_ro},
        {"(SELECT 1) FOR UPDATE", not_ro},
        {"SELECT 1 PROCEDURE ANALYSE()", not_ro},
        {"LISTEN ch", not_ro},
        {"NOTIFY ch", not_ro},
        {"DO 'BEGIN END'", not_ro},
        {"CALL p()", not_ro},
        {"HANDLER t OPEN", not_ro},
        {"LOAD DATA INFILE 'x' INTO TABLE t", not_ro},
        {"SELECT 1 FROM t WHERE x = 1 /* */ FOR UPDATE", not_ro},
    });
}

TEST(SqlPolicy, CallsOfFunctionsWithEffects) {
    check({
        {"SELECT pg_sleep(10)", unknown_fn},
        {"SELECT pg_sleep (10)", unknown_fn},
        {"SELECT pg_sleep/**/(10)", unknown_fn},
        {"SELECT pg_sleep\n(10)", unknown_fn},
        {"SELECT sleep\v(10)", unknown_fn},
        {"SELECT pg_sleep\v\v(10)", unknown_fn},
        {"SELECT 1 FROM t\vFOR UPDATE", not_ro},
        {"SELECT nextval('s')", unknown_fn},
        {"SELECT setval('s', 5)", unknown_fn},
        {"SELECT set_config('default_transaction_read_only', 'off', false)", unknown_fn},
        {"SELECT pg_notify('ch', 'x')", unknown_fn},
        {"SELECT pg_advisory_lock(1)", unknown_fn},
        {"SELECT pg_try_advisory_lock(1)", unknown_fn},
        {"SELECT GET_LOCK('a', 0)", unknown_fn},
        {"SELECT SLEEP(5)", unknown_fn},
        {"SELECT BENCHMARK(1000000, md5('a'))", unknown_fn},
        {"SELECT dblink_exec('x')", unknown_fn},
        {"SELECT lo_import('/etc/passwd')", unknown_fn},
        {"SELECT * FROM t, LATERAL pg_sleep(1)", unknown_fn},
        {"SELECT \"pg_sleep\"(1)", unknown_fn},
        {"SELECT `sleep`(1)", unknown_fn},
        {"SELECT \"count\"(1)", unknown_fn},
        {"SELECT coalesce(pg_sleep(1), 1)", unknown_fn},
        {"SELECT TRUNCATE(1.5, 0)", not_ro},
        {"SELECT ñ(1)", unknown_fn},
    });
}

TEST(SqlPolicy, QualifiedAndDisguisedCallsAreUnparsed) {
    check({
        {"SELECT evil.count(1)", unparsed},
        {"SELECT pg_catalog.pg_sleep(1)", unparsed},
        {"SELECT public . count (1)", unparsed},
        {"SELECT \"s\".count(1)", unparsed},
        {"SELECT s./**/count(1)", unparsed},
        {"SELECT 1f(2)", unparsed},
        {"SELECT 9sleep (2)", unparsed},
        {"SELECT 'pg_sleep'(1)", unparsed},
        {"SELECT t.a, count(t.b) FROM s.t", pass},
    });
}

TEST(SqlPolicy, LexicalFormsTheDialectsReadDifferently) {
    check({
        // quoting and escapes
        {"SELECT 'a\\b'", unparsed},
        {"SELECT 'a\\'' -- '", unparsed},
        {"SELECT \"a\\\" FROM t", unparsed},
        {"SELECT `a\\` FROM t", unparsed},
        {"SELECT 'abc", unparsed},
        {"SELECT \"abc", unparsed},
        {"SELECT `abc", unparsed},
        {"SELECT E'x'", unparsed},
        {"SELECT e'\\x27; DELETE FROM t; --'", unparsed},
        {"SELECT e 'x'", pass},
        {"SELECT type'x'", pass},
        {"SELECT N'x', X'41', B'01'", pass},
        {"SELECT U&'d!0061t' UESCAPE '!'", unparsed},
        {"SELECT U&\"!0070g_sleep\" UESCAPE '!'(1)", unparsed},
        {"SELECT u&'x'", unparsed},
        {"SELECT 1 uescape", unparsed},
        {"SELECT $1", unparsed},
        {"SELECT $$x$$", unparsed},
        {"SELECT $tag$ '; DELETE FROM t; $tag$", unparsed},
        {"SELECT 1 \\g", unparsed},
        {"SELECT '$' FROM t", pass},
        {"SELECT 'a#b', '--', '/*' FROM t", pass},
        // line comments
        {"SELECT 1 --x", unparsed},
        {"SELECT 1--1", unparsed},
        {"SELECT 1 -- x", pass},
        {"SELECT 1 --", pass},
        {"SELECT 1 --\tx", pass},
        {"SELECT 1 -- x\n FROM t", pass},
        {"SELECT 1 -- x\r DELETE FROM t", unparsed},
        {"SELECT 1 --\rFROM t", unparsed},
        {"SELECT 1 --\vx", unparsed},
        {"SELECT 1 -- a\vb", unparsed},
        {"SELECT 1 -- a\fb", unparsed},
        {"SELECT 1 -- a\x1b b", unparsed},
        {"SELECT 1 -- a\x7f b", unparsed},
        {"SELECT 1 - -1", pass},
        {"SELECT 1 # FROM t\n; DELETE FROM t", unparsed},
        {"SELECT 1 #", unparsed},
        // block comments
        {"SELECT /*+ hint */ 1", unparsed},
        {"SELECT /*!50000 1 */", unparsed},
        {"SELECT /*M! 1 */", unparsed},
        {"SELECT /*m!100000 1 */", unparsed},
        {"SELECT /*! SLEEP(5) */ 1", unparsed},
        {"SELECT /* a /* b */ 1", unparsed},
        {"SELECT /* a /* b */ 1 */ 1", unparsed},
        {"SELECT /* open", unparsed},
        {"SELECT /* ok */ 1", pass},
        {"SELECT /**/ 1", pass},
        {"SELECT /* x */ 1 /* ; DELETE */", pass},
        {"SELECT 1 */", pass},
        {"SELECT /*/ 1 */ 2", pass},
        {"SELECT 1/*", unparsed},
        {"SELECT 2 / 1", pass},
        // encodings and bytes
        {std::string("SELECT 1\0; DELETE FROM t", 25), unparsed},
        {std::string("SELECT '\0'", 10), unparsed},
        {"SELECT '\xff' FROM t", unparsed},
        {"SELECT \xc0\xbb FROM t", unparsed},
        {"SELECT 'caf\xc3\xa9' AS \xc3\xa7", pass},
        {"SELECT \xef\xbc\x9b FROM t", pass},
        {"SELECT 1\v", pass},
        {"\xef\xbb\xbfSELECT 1", not_ro},
    });
}

// MySQL/MariaDB end a number before the letters after it and read them as the next word, so nothing
// may follow a number directly: it could hide a keyword the checks look for.
TEST(SqlPolicy, NumbersEndWhereBothDialectsEndThem) {
    check({
        {"SELECT 1, 1., 1.5, 10e3, 1.5E-3, 2e+4, 0x1f, 0b101, 007 FROM t", pass},
        {"SELECT id FROM t WHERE id = 1 - 2e-1", pass},
        {"SELECT id FROM t WHERE id = 1.0LOCK IN SHARE MODE", unparsed},
        {"SELECT id FROM t WHERE id = 1e1LOCK IN SHARE MODE", unparsed},
        {"SELECT id FROM t WHERE id = 1FOR UPDATE", unparsed},
        {"SELECT 1.5INTO @a", unparsed},
        {"SELECT 0x1fINTO @a", unparsed},
        {"SELECT 1.5.3", unparsed},
        {"SELECT 1_000", unparsed},
        {"SELECT 0X1F", unparsed},
        {"SELECT 0o17", unparsed},
        {"SELECT 1\xc3\xb1", unparsed},
        {"SELECT 1e", unparsed},
    });
}

}  // namespace sql_policy_test
