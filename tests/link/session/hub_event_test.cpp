#include "core/src/link/session/hub_event.hpp"

#include <gtest/gtest.h>

#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::session {
namespace {

using nlohmann::json;

std::string error_of(const std::string& event, const std::string& payload) {
    auto r = hub_event_parse({event, json::parse(payload)});
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : "ok";
}

const char* k_request = R"({"sessionId":"s","fromDeviceId":7,"fromName":"Laptop","fromPlatform":"linux",
  "fromCreatedAt":null,"fromKeyFingerprint":"ab","expiresAt":"2026-12-17T10:00:00Z","other":[1,{}]})";

TEST(HubEvents, Errors) {
    struct Case {
        const char* event;
        const char* payload;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"linksignal", "{}", "unknown_event: linksignal"},
        {"LinkSignal ", "{}", "unknown_event: LinkSignal "},
        {"LinkSignal", R"({"sessionId":"s","fromDeviceId":1})", "bad_payload: missing field `payload`"},
        {"LinkSignal", R"({"sessionId":"s","fromDeviceId":"7","payload":1})",
         R"(bad_payload: invalid type: string "7", expected i64)"},
        {"LinkSignal", R"({"sessionId":"s","fromDeviceId":7.0,"payload":1})",
         "bad_payload: invalid type: floating point `7.0`, expected i64"},
        {"LinkSignal", R"({"sessionId":"s","fromDeviceId":9223372036854775808,"payload":1})",
         "bad_payload: invalid value: integer `9223372036854775808`, expected i64"},
        {"LinkSessionRequest",
         R"({"sessionId":"s","fromDeviceId":7,"fromName":"n","fromPlatform":"p","fromKeyFingerprint":"f"})",
         "bad_payload: missing field `expiresAt`"},
        {"LinkSessionEnded", R"(["s"])",
         "bad_payload: invalid length 1, expected struct HubSessionEnded with 2 elements"},
        {"LinkSessionEnded", R"(["s","r","x"])",
         "bad_payload: invalid length 3, expected fewer elements in array"},
        {"LinkSessionAccepted", "[]",
         "bad_payload: invalid length 0, expected struct HubSessionAccepted with 1 element"},
        {"LinkSessionAccepted", "true",
         "bad_payload: invalid type: boolean `true`, expected struct HubSessionAccepted"},
        {"LinkChannelRequest", R"({"sessionId":"s","kind":"screen","fromDeviceId":1,"port":70000})",
         "bad_payload: invalid value: integer `70000`, expected u16"},
        {"LinkChannelRequest", R"({"sessionId":"s","kind":"camera","fromDeviceId":1})",
         "bad_payload: unknown variant `camera`, expected one of `input`, `clipboard`, `screen`, `audio`, "
         "`mic`, "
         "`files`, `drive`, `shell`, `tunnel`"},
        {"LinkCapsNudge", R"({"fromDeviceId":1,"feature":"f","reasonCode":"a\nb"})", "ok"},
        {"LinkCapsNudge", R"({"fromDeviceId":1,"feature":["x"],"reasonCode":"r"})",
         "bad_payload: invalid type: sequence, expected a string"},
        {"LinkSessionEnded", R"({"sessionId":"s","reason":"a\"b\n"})", "ok"},
        {"LinkSessionEnded", R"({"sessionId":"s","reason":{"a":1}})",
         "bad_payload: invalid type: map, expected a string"},
        {"LinkSessionEnded", R"({"sessionId":null,"reason":"r"})",
         "bad_payload: invalid type: null, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.event, c.payload), c.expect) << c.event << " " << c.payload;
    EXPECT_EQ(error_of(std::string(50, 'E'), "{}"), "unknown_event: " + std::string(40, 'E'));
}

TEST(HubEvents, Records) {
    auto r = hub_event_parse({"LinkSessionRequest", json::parse(k_request)});
    auto& request = std::get<HubSessionRequest>(std::get<HubEvent>(r));
    EXPECT_EQ(request.from_device_id, 7);
    EXPECT_FALSE(request.from_created_at);
    EXPECT_FALSE(request.from_key_changed_at);
    EXPECT_EQ(request.expires_at, "2026-12-17T10:00:00Z");

    auto signal =
        hub_event_parse({"LinkSignal", json::parse(R"({"sessionId":"s","fromDeviceId":-3,"payload":null})")});
    EXPECT_TRUE(std::get<HubSignal>(std::get<HubEvent>(signal)).payload.is_null());

    auto ended = hub_event_parse({"LinkSessionEnded", json::parse(R"(["s1","revoked"])")});
    EXPECT_EQ(std::get<HubSessionEnded>(std::get<HubEvent>(ended)).reason, "revoked");

    auto channel = hub_event_parse({"LinkChannelRequest", json::parse(R"(["s","tunnel",5,null])")});
    auto& c = std::get<HubChannelRequest>(std::get<HubEvent>(channel));
    EXPECT_EQ(c.kind, grants::GrantFeature::Tunnel);
    EXPECT_FALSE(c.port);

    for (const char* payload : {"null", "5",
                                R"({"x":)"
                                "1}"})
        EXPECT_TRUE(std::holds_alternative<HubUnattended>(
            std::get<HubEvent>(hub_event_parse({"LinkUnattendedConnected", json::parse(payload)}))));

    auto failed = [](const char* payload) {
        return std::get<HubSignalFailed>(
            std::get<HubEvent>(hub_event_parse({"LinkSignalFailed", json::parse(payload)})));
    };
    EXPECT_EQ(failed("null").session_id, "");
    EXPECT_EQ(failed(R"({"sessionId":5,"error":"x"})").session_id, "");
    EXPECT_EQ(failed(("{\"sessionId\":\"s\",\"error\":\"" + std::string(300, 'e') + "\"}").c_str()).error,
              std::string(200, 'e'));
}

TEST(HubEvents, SignalFailureCodesAndSignalPayloads) {
    EXPECT_EQ(hub_signal_failure_code("peer_offline"), "peer_offline");
    EXPECT_EQ(hub_signal_failure_code("Ended"), "error");
    EXPECT_EQ(hub_signal_failure_code(""), "error");

    // {"t":"offer","sdp":"..."} is 22 bytes around the description.
    auto offer = [](std::size_t text_len) {
        return json{{"t", "offer"}, {"sdp", std::string(text_len - 22, 'a')}};
    };
    ASSERT_EQ(offer(16'384).dump().size(), 16'384u);
    EXPECT_TRUE(signal::sig_from_payload(offer(16'384)));
    EXPECT_FALSE(signal::sig_from_payload(offer(16'385)));
}

}  // namespace
}  // namespace velorn::core::link::session
