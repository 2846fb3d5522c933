// The restore journal's record: its written form, the reading rules and the left-over test.

#include <gtest/gtest.h>

#include <unistd.h>


#include "app/src/link/audio/restore_journal.hpp"

namespace journal_test {

using namespace velorn::app::link::audio;
namespace fs = std::filesystem;

TEST(LinkAudioJournal, WrittenForm) {
    JournalData d;
    d.pid = 42;
    d.start_token = 7;
    d.started_at = 1700000000000;
    d.purpose = "audio";
    EXPECT_EQ(journal_serialise(d),
              "{\n  \"version\": 1,\n  \"pid\": 42,\n  \"startToken\": 7,\n  \"startedAt\": 1700000000000,\n"
              "  \"platform\": \"linux\",\n  \"purpose\": \"audio\",\n  \"actions\": []\n}");
    d.actions = {PulseModule{"q", "sink_name=q", 12}, PulseModule{"r", "sink_name=r", std::nullopt},
                 PulseDefault{"sink", "a", "q"}, PulseMove{9, "a", "q"}, EndpointMute{"a", true}};
    const auto text = journal_serialise(d);
    // A module's index is written once its load answered.
    EXPECT_NE(text.find("{\n      \"kind\": \"pulse_module\",\n      \"name\": \"q\",\n"
                        "      \"args\": \"sink_name=q\",\n      \"index\": 12\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"name\": \"r\",\n      \"args\": \"sink_name=r\"\n    }"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n      \"kind\": \"pulse_move\",\n      \"input\": 9,\n      \"prev_sink\": \"a\",\n"
                        "      \"ours\": \"q\"\n    }"),
              std::string::npos)
        << text;
    auto back = journal_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->actions, d.actions);
    EXPECT_EQ(back->start_token, 7u);
    struct Debug {
        JournalAction action;
        const char* text;
    };
    const Debug forms[] = {
        {PulseModule{"abc"}, "PulseModule { name: \"abc\" }"},
        {PulseDefault{"sink", "a\"b", "q"}, "PulseDefault { what: \"sink\", prev: \"a\\\"b\", ours: \"q\" }"},
        {PulseMove{7, "a", "q"}, "PulseMove { input: 7, prev_sink: \"a\", ours: \"q\" }"},
        {EndpointMute{"a", false}, "WinEndpointMute { endpoint: \"a\", prev: false }"},
        {PulseInputMute{3}, "PulseInputMute { input: 3 }"},
    };
    for (const auto& f : forms) EXPECT_EQ(journal_action_debug(f.action), f.text);
}

TEST(LinkAudioJournal, ReadingRules) {
    const std::string head = R"({"version": 1, "pid": 5, "startedAt": 3, "platform": "linux", "purpose": "audio", )";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"no start token reads as 0", head + R"("actions": []})", true},
        {"another version reads the same", R"({"version": 7, "pid": 5, "startedAt": 3, "platform": "linux",
           "purpose": "audio", "actions": []})",
         true},
        {"kind anywhere in the entry", head + R"("actions": [{"name": "q", "kind": "pulse_module"}]})", true},
        {"other platforms' kinds are carried", head + R"("actions": [{"kind": "pw_default", "key": "k", "ours": "o"}]})",
         true},
        {"an unlisted kind leaves the rest readable",
         head + R"("actions": [{"kind": "pulse_module", "name": "q"}, {"kind": "nope"}]})", true},
        {"pulse_default without prev", head + R"("actions": [{"kind": "pulse_default", "what": "sink", "ours": "q"}]})",
         true},
        {"input wider than 32 bits",
         head + R"("actions": [{"kind": "pulse_move", "input": 4294967296, "prev_sink": "a", "ours": "q"}]})", true},
        {"negative input", head + R"("actions": [{"kind": "pulse_move", "input": -1, "prev_sink": "a", "ours": "q"}]})",
         true},
        {"a module's index as text",
         head + R"("actions": [{"kind": "pulse_module", "name": "q", "args": "a", "index": "7"}]})", true},
        {"a module's arguments as a number",
         head + R"("actions": [{"kind": "pulse_module", "name": "q", "args": 1}]})", true},
        {"member given twice", R"({"version": 1, "pid": 5, "pid": 6, "startedAt": 3, "platform": "linux",
           "purpose": "audio", "actions": []})",
         false},
        {"no actions", R"({"version": 1, "pid": 5, "startedAt": 3, "platform": "linux", "purpose": "audio"})", false},
        {"cut short", head + R"("actions": [)", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        auto d = journal_parse(c.text);
        EXPECT_EQ(d.has_value(), c.readable) << c.name;
        const std::string name = c.name;
        if (d && (name == "pulse_default without prev" || name == "input wider than 32 bits" || name == "negative input" ||
                  name.starts_with("a module's"))) {
            EXPECT_TRUE(d->actions.empty()) << c.name;  // the entry alone is set aside
            EXPECT_EQ(d->unreadable.size(), 1u) << c.name;
        }
        if (d && std::string(c.name) == "an unlisted kind leaves the rest readable") {
            EXPECT_EQ(d->actions, std::vector<JournalAction>{PulseModule{"q"}});
            EXPECT_EQ(d->unreadable, std::vector<std::string>{R"({"kind":"nope"})"});
        }
        if (d && std::string(c.name) == "no start token reads as 0") {
            EXPECT_EQ(d->start_token, 0u);
        }
    }
}

TEST(LinkAudioJournal, LeftOverTest) {
    JournalData own = journal_new("audio");
    ASSERT_NE(own.start_token, 0u);
    EXPECT_FALSE(journal_left_over(own));  // this run's own journal
    JournalData earlier = own;
    earlier.start_token = own.start_token - 1;
    EXPECT_TRUE(journal_left_over(earlier));  // an earlier process that had this id
    earlier.start_token = 0;
    EXPECT_TRUE(journal_left_over(earlier));
    JournalData parent = own;
    parent.pid = static_cast<std::uint32_t>(::getppid());
    parent.start_token = 0;
    EXPECT_FALSE(journal_left_over(parent));  // a running owner, judged by its id alone
    parent.start_token = 1;
    EXPECT_TRUE(journal_left_over(parent));  // the id was taken by another process
    JournalData gone = own;
    gone.pid = 0x7ffffffe;
    EXPECT_TRUE(journal_left_over(gone));
}

}  // namespace journal_test
