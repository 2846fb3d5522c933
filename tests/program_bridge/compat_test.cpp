// The compatibility section of a signed record as a Linux installation reads it.

#include <gtest/gtest.h>

#include "app/src/programs/bridge/compat_record.hpp"

namespace velorn::app::programs::bridge {
namespace compat_test {

using OJson = nlohmann::ordered_json;

CompatParts read(const char* compat) { return program_compat_read(OJson{{"compat", OJson::parse(compat)}}); }

TEST(CompatRecord, UserInterfaces) {
    struct Case {
        const char* ui;
        bool kept;
    } cases[] = {
        {R"({"transport":"http","port":8080,"args":[]})", true},
        {R"({"transport":"http","port":8080})", false},  // env handshake: the application must start it
        {R"({"transport":"http","port":8080,"portFile":"ui.json","args":[]})", false},
        {R"({"transport":"http","port":80,"args":[]})", false},
        {R"({"transport":"http","port":8080,"handshake":"file","args":[]})", false},
        {R"({"transport":"http","portFile":"a/ui.json"})", true},
        {R"({"transport":"pipe","pipe":"\\\\.\\pipe\\ui"})", false},
        {R"({"transport":"unix","path":"runtime:svc/ui.sock"})", true},
        {R"({"transport":"unix","path":"/var/run/svc/ui.sock"})", false},
        {R"({"transport":"unix","path":"/run/a/b/c.sock"})", false},
        {R"({"transport":"unix","path":"/run/ui.sock","urlPath":"/a//b"})", false},
        {R"({"transport":"unix","path":"/run/ui.sock","urlPath":"/app/index.html"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read((std::string(R"({"ui":)") + c.ui + "}").c_str()).ui.has_value(), c.kept) << c.ui;
    const auto unix_ui = read(R"({"ui":{"transport":"unix","path":"runtime:svc/ui.sock"}})").ui;
    EXPECT_EQ(std::get<programs::installed::UnixEndpoint>(unix_ui->endpoint).path, "svc/ui.sock");
    std::vector<std::string> args(16, "a");
    EXPECT_TRUE(program_args_ok(args));
    args.push_back("a");
    EXPECT_FALSE(program_args_ok(args));
    EXPECT_TRUE(program_args_ok({std::string(256, 'x')}));
    EXPECT_FALSE(program_args_ok({std::string(257, 'x')}));
}

TEST(CompatRecord, BackgroundProcessNameAndBridge) {
    EXPECT_FALSE(read(R"({"background":{"args":[]}})").background);
    EXPECT_FALSE(read(R"({"background":{"args":["a"],"persist":"yes"}})").background);
    EXPECT_EQ(read(R"({"background":{"args":["a"],"persist":true}})").background, (programs::installed::BgSpec{{"a"}, true}));
    auto r = program_compat_read(OJson::parse(R"({"processName":"tool","compat":{"processName":5}})"));
    EXPECT_EQ(r.processName, "tool");
    EXPECT_TRUE(read(R"({"bridge":{"source":"service","protocol":"jsonl-v1","transport":"unix","path":"/run/a.sock",
                                   "methods":[{"name":"a","readOnly":true}]}})").bridge);
    EXPECT_FALSE(read(R"({"bridge":{"source":"service","protocol":"jsonl-v1","transport":"pipe","pipe":"x",
                                    "methods":[{"name":"a","readOnly":true}]}})").bridge);
    EXPECT_FALSE(program_compat_read(OJson("not an object")).ui);
}

}  // namespace compat_test
}  // namespace velorn::app::programs::bridge
