#include "core/src/link/signal/sig.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace velorn::core::link::signal {
namespace {

using nlohmann::json;

enum class Tag { Offer, Answer, Ice };

Result<Tag> read_tag(const json& t) {
    if (!t.is_string()) return fail("bad_signal", "tag is not a string");
    const auto& s = t.get_ref<const std::string&>();
    if (s == "offer") return Tag::Offer;
    if (s == "answer") return Tag::Answer;
    if (s == "candidate" || s == "ice") return Tag::Ice;
    return fail("bad_signal", "unknown tag");
}

Result<std::string> read_text(const json* v, const char* name) {
    if (!v || !v->is_string()) return fail("bad_signal", std::string(name) + " must be a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> read_opt_text(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail("bad_signal", "sdpMid must be a string or null");
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint16_t>> read_opt_index(const json* v) {
    if (!v || v->is_null()) return std::optional<std::uint16_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535)
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v->get<std::uint64_t>()));
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 65535)
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v->get<std::int64_t>()));
    return fail("bad_signal", "sdpMLineIndex must be an integer from 0 to 65535 or null");
}

// The fields of a variant, by name from an object or by position from an array.
Result<Sig> read_fields(Tag tag, const std::function<const json*(const char*, std::size_t)>& field) {
    switch (tag) {
        case Tag::Offer: {
            auto sdp = read_text(field("sdp", 1), "sdp");
            if (!sdp) return fail(sdp.error());
            return Sig(SigOffer{std::move(*sdp)});
        }
        case Tag::Answer: {
            auto sdp = read_text(field("sdp", 1), "sdp");
            if (!sdp) return fail(sdp.error());
            return Sig(SigAnswer{std::move(*sdp)});
        }
        case Tag::Ice: {
            auto candidate = read_text(field("candidate", 1), "candidate");
            if (!candidate) return fail(candidate.error());
            auto mid = read_opt_text(field("sdpMid", 2));
            if (!mid) return fail(mid.error());
            auto index = read_opt_index(field("sdpMLineIndex", 3));
            if (!index) return fail(index.error());
            return Sig(SigIce{std::move(*candidate), std::move(*mid), *index});
        }
    }
    return fail("bad_signal", "unknown tag");
}

}  // namespace

nlohmann::ordered_json sig_to_json(const Sig& sig) {
    nlohmann::ordered_json j;
    if (const auto* offer = std::get_if<SigOffer>(&sig)) {
        j["t"] = "offer";
        j["sdp"] = offer->sdp;
    } else if (const auto* answer = std::get_if<SigAnswer>(&sig)) {
        j["t"] = "answer";
        j["sdp"] = answer->sdp;
    } else {
        const auto& ice = std::get<SigIce>(sig);
        j["t"] = "candidate";
        j["candidate"] = ice.candidate;
        j["sdpMid"] = ice.sdp_mid ? nlohmann::ordered_json(*ice.sdp_mid) : nlohmann::ordered_json(nullptr);
        j["sdpMLineIndex"] =
            ice.sdp_mline_index ? nlohmann::ordered_json(*ice.sdp_mline_index) : nlohmann::ordered_json(nullptr);
    }
    return j;
}

Result<Sig> read_sig(const json& value) {
    if (value.is_object()) {
        auto t = value.find("t");
        if (t == value.end()) return fail("bad_signal", "no tag");
        const Tag tag = VL_TRY(read_tag(*t));
        return read_fields(tag, [&](const char* name, std::size_t) -> const json* {
            auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        });
    }
    if (value.is_array()) {
        if (value.empty()) return fail("bad_signal", "empty array");
        const Tag tag = VL_TRY(read_tag(value[0]));
        const std::size_t size = tag == Tag::Ice ? 4 : 2;
        if (value.size() != size) return fail("bad_signal", "wrong number of elements");
        // Positional fields are all present; an optional one holds null.
        return read_fields(tag, [&](const char*, std::size_t pos) -> const json* { return &value[pos]; });
    }
    return fail("bad_signal", "not an object");
}

std::optional<Sig> sig_from_payload(const json& payload) {
    if (payload.dump(-1, ' ', false, json::error_handler_t::replace).size() > k_signal_max_bytes) return std::nullopt;
    auto sig = read_sig(payload);
    if (!sig) return std::nullopt;
    return std::move(*sig);
}

std::string signal_close_reason(const std::optional<std::string>& close_frame_reason) {
    return close_frame_reason ? *close_frame_reason : std::string("closed");
}

}  // namespace velorn::core::link::signal
