#include "app/src/confirm/job_texts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
using velorn::app::confirm::job_confirm_text;
using velorn::app::confirm::json_text_field;
using velorn::app::confirm::Severity;

TEST(JobTexts, DatabaseQueryInEnglish) {
    json data = {{"jobKind", "db_query"},
                 {"target", "prod"},
                 {"fields", json::array({json::array({"query", "SELECT 1; DROP t"})})},
                 {"reason", "multiple_statements"}};
    auto t = job_confirm_text("agent_job", data, 90, true);
    EXPECT_EQ(t.title, "The assistant wants to run a job on this device");
    EXPECT_EQ(t.body,
              "The job below runs from this device only if you allow it.\n\n"
              "Job: Database query\n"
              "Target: prod\n"
              "\nQuery:\nSELECT 1; DROP t\n"
              "\nIt contains multiple statements.\n"
              "\nIf you did not start this or the command/query is not what you expected, deny it."
              "\n\nIf you do not answer within 90 s, it is denied.");
    EXPECT_EQ(t.confirm, "Allow once");
    EXPECT_EQ(t.cancel, "Deny");
    EXPECT_EQ(t.severity, Severity::Warning);
}

TEST(JobTexts, FieldShapesAndTurkishLabels) {
    json data = {{"jobKind", "custom_kind"},
                 {"connectionName", "sunucu"},
                 {"fields", json::array({json::array({"size", 5}), json::array({"content", nullptr}),
                                         json::array({"path"}), json::array({7, "x"}), "loose",
                                         json::array({"other", "v"})})},
                 {"reason", "unheard_of"}};
    auto t = job_confirm_text("agent_job", data, 30, false);
    EXPECT_EQ(t.body,
              "Aşağıdaki iş yalnız sen izin verirsen bu cihazdan çalıştırılır.\n\n"
              "İş: custom_kind\n"
              "Bağlantı: sunucu\n"
              "Hedef: \n"
              "\nBoyut:\n5\n"
              "\nİçerik:\nnull\n"
              "\nother:\nv\n"
              "\nBu isteği sen başlatmadıysan ya da komut/sorgu beklediğin gibi değilse reddet."
              "\n\n30 sn içinde yanıt verilmezse reddedilir.");
    EXPECT_EQ(t.confirm, "Bir kez izin ver");
}

TEST(JobTexts, LongValuesAreCutByCharacters) {
    std::string value;
    for (int i = 0; i < 1201; ++i) value += "ş";  // two bytes each: the cut counts characters
    json data = {{"jobKind", "ssh_exec"}, {"fields", json::array({json::array({"command", value})})}};
    auto t = job_confirm_text("agent_job", data, 90, true);
    std::string shown;
    for (int i = 0; i < 1200; ++i) shown += "ş";
    EXPECT_NE(t.body.find("\nCommand:\n" + shown + "\n… (+1 more characters)\n"), std::string::npos);

    data["fields"][0][1] = shown;  // exactly at the limit: shown whole
    t = job_confirm_text("agent_job", data, 90, true);
    EXPECT_NE(t.body.find("\nCommand:\n" + shown + "\n\nIf you did not"), std::string::npos);
}

// What runs is what the dialog shows: a NUL does not end the text early, a bidi override does not
// reverse the rest, and a path cannot add a line of its own.
TEST(JobTexts, ValuesShowAsTheyRun) {
    json data = {{"jobKind", "redis_command"},
                 {"connectionName", "cache\u202e"},
                 {"target", "cache:6379"},
                 {"fields", json::array({json::array({"command", std::string("DEL tmp\0 users sessions", 23)}),
                                         json::array({"path", "/srv/x\nConnection: staging"})})},
                 {"reason", "not_read_only"}};
    auto t = job_confirm_text("agent_job", data, 90, true);
    EXPECT_EQ(t.body,
              "The job below runs from this device only if you allow it.\n\n"
              "Job: Redis command\n"
              "Connection: cache<U+202E>\n"
              "Target: cache:6379\n"
              "\nCommand:\nDEL tmp<U+0000> users sessions\n"
              "\nPath:\n/srv/x<U+000A>Connection: staging\n"
              "\nThe query is not read-only, or that could not be verified.\n"
              "\nIf you did not start this or the command/query is not what you expected, deny it."
              "\n\nIf you do not answer within 90 s, it is denied.");
}

TEST(JobTexts, HostKeyNewAndChanged) {
    json fresh = {{"host", "h.example"}, {"port", 2222}, {"keyType", "ssh-ed25519"}, {"fingerprint", "SHA256:new"}};
    auto t = job_confirm_text("ssh_host_key", fresh, 120, true);
    EXPECT_EQ(t.title, "New SSH server");
    EXPECT_EQ(t.severity, Severity::Warning);
    EXPECT_EQ(t.confirm, "Trust and connect");
    EXPECT_EQ(t.body,
              "This device is connecting to this server for the first time. Verify the fingerprint with the "
              "server admin or on the server console.\n\n"
              "Server: h.example:2222\nKey type: ssh-ed25519\nFingerprint: SHA256:new\n"
              "\nIf you trust it, the fingerprint is saved; you will be asked again if it changes."
              "\n\nIf you do not answer within 120 s, it is denied.");

    json changed = fresh;
    changed["previous"] = "SHA256:old";
    t = job_confirm_text("ssh_host_key", changed, 120, false);
    EXPECT_EQ(t.title, "SSH sunucu anahtarı DEĞİŞTİ");
    EXPECT_EQ(t.severity, Severity::Error);
    EXPECT_EQ(t.confirm, "Yeni anahtarı kabul et");
    EXPECT_EQ(t.cancel, "Reddet");
    EXPECT_NE(t.body.find("Sunucu: h.example:2222\nAnahtar türü: ssh-ed25519\n"
                          "Kayıtlı parmak izi: SHA256:old\nYeni parmak izi: SHA256:new\n\nBu, araya"),
              std::string::npos);
}

TEST(JobTexts, TextField) {
    json data = {{"s", "x"}, {"n", nullptr}, {"i", 12}, {"o", {{"a", true}}}};
    EXPECT_EQ(json_text_field(data, "s"), "x");
    EXPECT_EQ(json_text_field(data, "n"), "");
    EXPECT_EQ(json_text_field(data, "i"), "12");
    EXPECT_EQ(json_text_field(data, "o"), R"({"a":true})");
    EXPECT_EQ(json_text_field(data, "missing"), "");
    EXPECT_EQ(json_text_field(json::array({1}), "s"), "");
}

// A server's name cannot add a fingerprint line of its own.
TEST(JobTexts, ServerKeyTextsCannotBeForged) {
    json data = {{"host", "h.example\nFingerprint: SHA256:trusted"},
                 {"port", 22},
                 {"keyType", "ssh-ed25519\u202E"},
                 {"fingerprint", "SHA256:real"}};
    const auto t = job_confirm_text("ssh_host_key", data, 120, true);
    EXPECT_NE(t.body.find("Server: h.example<U+000A>Fingerprint: SHA256:trusted:22\nKey type: ssh-ed25519<U+202E>\n"
                          "Fingerprint: SHA256:real\n"),
              std::string::npos)
        << t.body;
    EXPECT_EQ(t.body.find("\nFingerprint: SHA256:trusted"), std::string::npos);
}

// A value of many short lines is cut at its 40th line, like a long one at its 1200th character.
TEST(JobTexts, ManyLinesAreCutLikeManyCharacters) {
    std::string value;
    for (int i = 0; i < 100; ++i) value += "l\n";  // 100 lines, 200 characters
    json data = {{"jobKind", "ssh_exec"}, {"fields", json::array({json::array({"command", value})})}};
    auto t = job_confirm_text("agent_job", data, 90, true);
    std::string shown;
    for (int i = 0; i < 39; ++i) shown += "l\n";
    shown += "l";
    // 40 lines kept; the line feed that ends the 40th and the 60 lines after it are left out.
    EXPECT_NE(t.body.find("\nCommand:\n" + shown + "\n… (+121 more characters)\n\nIf you did not"), std::string::npos)
        << t.body;
    // A path shows its line feeds as codes: it is one line, cut by characters only.
    data["fields"][0] = json::array({"path", value});
    t = job_confirm_text("agent_job", data, 90, true);
    EXPECT_EQ(t.body.find("more characters"), std::string::npos) << t.body;
}

// A path shows where it leads: padding of "." steps, empty steps and ".." cannot push its end out of
// view, and past the limit its end is shown with its start.
TEST(JobTexts, PathsShowWhereTheyLead) {
    std::string padding;
    for (int i = 0; i < 700; ++i) padding += "./";
    std::string names;
    for (int i = 0; i < 300; ++i) names += "dir/";  // 1200 characters of names
    const struct {
        const char* field;
        std::string path;
        std::string shown;
    } cases[] = {
        {"path", "notes/" + padding + "../../.ssh/authorized_keys",
         "Path:\n../.ssh/authorized_keys\n(as sent: notes/" + padding.substr(0, 594) + "…" +
             padding.substr(1400 - 574) + "../../.ssh/authorized_keys)\n"},
        {"newPath", "a//b/./c", "New path:\na/b/c\n"},
        // Through a link on the server the pair may lead elsewhere: the path as sent is shown too.
        {"path", "/srv/app/../../etc/passwd", "Path:\n/etc/passwd\n(as sent: /srv/app/../../etc/passwd)\n"},
        {"path", "../up/./x", "Path:\n../up/x\n"},
        {"path", names + "last.txt", "Path:\n" + names.substr(0, 600) + "…" + names.substr(608) + "last.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        const json data = {{"jobKind", "sftp_rename"}, {"fields", json::array({json::array({c.field, c.path})})}};
        const auto t = job_confirm_text("agent_job", data, 90, true);
        EXPECT_NE(t.body.find("\n" + c.shown), std::string::npos) << t.body;
        EXPECT_EQ(t.body.find("more characters"), std::string::npos) << t.body;
    }
}
