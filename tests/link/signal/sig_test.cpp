#include "core/src/link/signal/sig.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn::core::link::signal {
namespace {

using nlohmann::json;

TEST(SigWriter, PutsTheTagFirstAndWritesNoneAsNull) {
    EXPECT_EQ(sig_to_json(SigOffer{"v=0"}).dump(), R"({"t":"offer","sdp":"v=0"})");
    EXPECT_EQ(sig_to_json(SigAnswer{"v=1"}).dump(), R"({"t":"answer","sdp":"v=1"})");
    EXPECT_EQ(sig_to_json(SigIce{"candidate:1", std::nullopt, std::nullopt}).dump(),
              R"({"t":"candidate","candidate":"candidate:1","sdpMid":null,"sdpMLineIndex":null})");
    EXPECT_EQ(sig_to_json(SigIce{"c", "0", 65535}).dump(),
              R"({"t":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":65535})");
}

TEST(SigReader, ReadsWhatAPeerMaySend) {
    const struct {
        const char* name;
        json value;
        std::optional<Sig> sig;  // none: not a signal
    } cases[] = {
        {"Offer", {{"t", "offer"}, {"sdp", "a"}}, SigOffer{"a"}},
        {"AnswerOtherOrderExtraMember", {{"x", 1}, {"sdp", "b"}, {"t", "answer"}}, SigAnswer{"b"}},
        {"OfferCarryingACandidate", {{"t", "offer"}, {"sdp", "a"}, {"candidate", "c"}}, SigOffer{"a"}},
        {"CandidateTagOnlyCandidate", {{"t", "candidate"}, {"candidate", "c"}}, SigIce{"c", {}, {}}},
        {"IceTag", {{"t", "ice"}, {"candidate", "c"}, {"sdpMid", "m"}, {"sdpMLineIndex", 0}}, SigIce{"c", "m", 0}},
        {"IndexMax", {{"t", "ice"}, {"candidate", "c"}, {"sdpMLineIndex", 65535}}, SigIce{"c", {}, 65535}},
        {"IndexTooLarge", {{"t", "ice"}, {"candidate", "c"}, {"sdpMLineIndex", 65536}}, std::nullopt},
        {"IndexNegative", {{"t", "ice"}, {"candidate", "c"}, {"sdpMLineIndex", -1}}, std::nullopt},
        {"IndexFraction", {{"t", "ice"}, {"candidate", "c"}, {"sdpMLineIndex", 0.0}}, std::nullopt},
        {"MidNumber", {{"t", "ice"}, {"candidate", "c"}, {"sdpMid", 1}}, std::nullopt},
        {"NoCandidate", {{"t", "candidate"}}, std::nullopt},
        {"OfferWithoutSdp", {{"t", "offer"}}, std::nullopt},
        {"OfferWithNullSdp", {{"t", "offer"}, {"sdp", nullptr}}, std::nullopt},
        {"NoTag", {{"sdp", "a"}}, std::nullopt},
        {"TagInOtherCase", {{"t", "Offer"}, {"sdp", "a"}}, std::nullopt},
        {"NumericTag", {{"t", 1}, {"sdp", "a"}}, std::nullopt},
        {"ArrayAnswer", json::array({"answer", "b"}), SigAnswer{"b"}},
        {"ArrayIce", json::array({"ice", "c", nullptr, 3}), SigIce{"c", {}, 3}},
        {"ArrayIceMissingFields", json::array({"ice", "c"}), std::nullopt},
        {"ArrayTooLong", json::array({"offer", "a", "b"}), std::nullopt},
        {"EmptyArray", json::array(), std::nullopt},
        {"Null", nullptr, std::nullopt},
        {"String", "offer", std::nullopt},
        {"Number", 3, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sig_from_payload(c.value), c.sig) << c.name;
}

TEST(SigReader, ReadsBackWhatItWrites) {
    for (const Sig& sig : {Sig(SigOffer{"o"}), Sig(SigAnswer{"a"}), Sig(SigIce{"c", std::nullopt, 7})}) {
        EXPECT_EQ(read_sig(json::parse(sig_to_json(sig).dump())).value(), sig);
    }
}

TEST(SignalCloseReason, KeepsTheFramesReasonElseClosed) {
    EXPECT_EQ(signal_close_reason(std::string("peer gone")), "peer gone");
    EXPECT_EQ(signal_close_reason(std::string()), "");
    EXPECT_EQ(signal_close_reason(std::nullopt), "closed");
}

}  // namespace
}  // namespace velorn::core::link::signal
