#include <gtest/gtest.h>

#include "app/src/ext/sync_files/requests.hpp"
#include "app/src/ext/sync_files/rules.hpp"

namespace velorn::test_ext_sync_rules {
using namespace velorn::app::ext::sync_files;

TEST(SyncRules, PathRule) {
    const std::pair<std::string, bool> cases[] = {
        {"a.txt", true},       {"docs/a.txt", true},   {"", false},          {"/etc/passwd", false},
        {"a/", false},         {"a//b", false},        {"a\\b", false},      {"../a", false},
        {"a/../b", false},     {"a/./b", false},       {"a/..", false},      {std::string("a\0b", 3), false},
        {"a/b\x01/c", false},  {"a%2f..%2fb", true},   {"..a/b", true},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(sync_path_valid(path), ok) << path;
}

TEST(SyncRules, NameRule) {
    const std::pair<std::string, bool> cases[] = {
        {"notes.md", true},         {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
        {"   ", false},             {"a/b", false},                {"a\\b", false},
        {".", false},               {"..", false},                 {"a\xC2\x85" "b", false},
        {"a\x7f", false},           {" lead", true},               {"çalışma.txt", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(sync_name_valid(name), ok) << name;
}

TEST(SyncRules, QueryHelpers) {
    EXPECT_EQ(query_param("name=a%2Bb.txt", "name"), "a+b.txt");
    EXPECT_EQ(query_param("name=a+b.txt", "name"), "a b.txt");
    EXPECT_EQ(query_param("name=%zz.txt", "name"), "%zz.txt");
    EXPECT_EQ(query_param("x=1&name=&name=b", "name"), "");
    EXPECT_EQ(query_param("name&x=1", "name"), std::nullopt);
    EXPECT_EQ(query_param("name=%ff", "name"), "\xEF\xBF\xBD");
    const std::pair<std::optional<std::string_view>, std::optional<std::int64_t>> ints[] = {
        {"+7", 7}, {"-1", -1}, {"0", 0}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"1.5", std::nullopt}, {" 1", std::nullopt}, {"abc", std::nullopt}, {"9223372036854775808", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"+-1", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [text, want] : ints) EXPECT_EQ(parse_opt_i64(text), want) << text.value_or("<none>");
    EXPECT_EQ(form_encode("a b/ç"), "a+b%2F%C3%A7");
}

TEST(SyncRules, PathsAndTypes) {
    EXPECT_EQ(sync_path_parent("plan.txt"), "");
    EXPECT_EQ(sync_path_parent("notlar/plan.txt"), "notlar");
    EXPECT_EQ(sync_path_join("", "x"), "x");
    EXPECT_EQ(sync_path_join("a/b", "x"), "a/b/x");
    EXPECT_EQ(mime_for_name("README.MD"), "text/markdown");
    EXPECT_EQ(mime_for_name("photo.JPG"), "image/jpeg");
    EXPECT_EQ(mime_for_name(".env"), std::nullopt);
    EXPECT_EQ(mime_for_name("README"), std::nullopt);
}

TEST(SyncRules, ConflictCopyNameKeepsSecondsAndNumbers) {
    std::tm t{};
    t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 14, t.tm_min = 5, t.tm_sec = 9;
    const std::tuple<std::string, int, std::string> cases[] = {
        {"rapor.docx", 1, "rapor (çakışma 2025-03-07 14.05.09).docx"},
        {"arşiv.tar.gz", 1, "arşiv.tar (çakışma 2025-03-07 14.05.09).gz"},
        {"README", 1, "README (çakışma 2025-03-07 14.05.09)"},
        {".env", 1, ".env (çakışma 2025-03-07 14.05.09)"},
        {"veri.yedekdosya1", 1, "veri (çakışma 2025-03-07 14.05.09).yedekdosya1"},
        {"veri.yedekdosya12", 1, "veri.yedekdosya12 (çakışma 2025-03-07 14.05.09)"},
        {"plan.txt", 3, "plan (çakışma 2025-03-07 14.05.09) 3.txt"},
    };
    for (const auto& [name, n, want] : cases) EXPECT_EQ(conflict_copy_name(name, t, n), want);
}

TEST(SyncRules, AnswerErrorTable) {
    const std::tuple<long, std::string, std::string, std::string> cases[] = {
        {403, R"({"error":"exists"})", "read_only",
         "Bu senkron konumu web'den yazılamaz (salt okunur ya da Güvenli Alan'a bağlı kök)"},
        {404, "", "file_not_found", "Senkron dosyası bulunamadı"},
        {409, R"({"error":"exists"})", "name_exists", "Bu klasörde aynı adlı dosya var"},
        {409, R"({"error":"is_directory"})", "bad_name", "Bu adda bir klasör var"},
        {409, "", "error", "Kaydedilemedi (HTTP 409)"},
        {500, R"({"error":"boom"})", "boom", "Kaydedilemedi (HTTP 500)"},
        {500, R"({"error":""})", "error", "Kaydedilemedi (HTTP 500)"},
        {502, "[1]", "error", "Kaydedilemedi (HTTP 502)"},
    };
    for (const auto& [status, body, code, message] : cases) {
        const auto e = sync_handle_error(status, body, "Kaydedilemedi");
        EXPECT_EQ(e.code, code) << status << body;
        EXPECT_EQ(e.message, message) << status << body;
    }
}

}  // namespace velorn::test_ext_sync_rules
