#include "app/src/ext/hw/mobile.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::mobile"};
using OJson = nlohmann::ordered_json;

// The platform facility: this desktop system has neither an NFC reader mode nor a contacts picker.
BridgeOutcome mobile_request(const MobileRequest& r) {
    return bridge_fail("unsupported", std::string(r.kind == "contacts" ? "Kişi seçici" : "NFC") +
                                          " bu cihazda desteklenmiyor");
}

BridgeOutcome error_member(const OJson& answer) {
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
        const auto code = answer["error"].get<std::string>();
        const auto msg = answer.contains("message") && answer["message"].is_string() ? answer["message"].get<std::string>() : code;
        return bridge_fail(code, msg);
    }
    return answer;
}

BridgeOutcome nfc_reader_run(HwState& st, const std::string& ext_id, const std::string& owner, const MobileRequest& r) {
    {
        std::lock_guard lock(st.nfc_mutex);
        st.nfc_slot = std::pair{ext_id, owner};
    }
    auto answer = mobile_request(r);
    {
        std::lock_guard lock(st.nfc_mutex);
        if (st.nfc_slot && st.nfc_slot->first == ext_id && st.nfc_slot->second == owner) st.nfc_slot.reset();
    }
    return answer;
}

std::string url_scheme(const std::string& text) {
    // Absolute URL: a scheme, ":", then the rest; hierarchical ones must parse with their host.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
    }
    std::string scheme = text.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http" || scheme == "https") {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
        if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    }
    return scheme;
}

bool media_type_ok(const std::string& t) {
    if (t.empty() || t.size() > 100 || t.find('/') == std::string::npos) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

std::uint64_t nfc_timeout_arg(const OJson& args, std::uint64_t fallback) {
    std::uint64_t t = fallback;
    if (args.is_object() && args.contains("timeout")) {
        const auto& v = args["timeout"];
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) t = v.get<std::uint64_t>();
    }
    return std::clamp<std::uint64_t>(t, 1000, 300000);
}

BridgeResult<OJson> nfc_records_check(const OJson& args) {
    if (!args.is_object() || !args.contains("records") || !args["records"].is_array())
        return bridge_fail("bad_request", "records gerekli");
    const auto& records = args["records"];
    if (records.empty() || records.size() > 16) return bridge_fail("bad_request", "records: 1–16 kayıt");
    OJson out = OJson::array();
    std::size_t total = 0;
    for (const auto& r : records) {
        if (!r.is_object() || !r.contains("data") || !r["data"].is_string())
            return bridge_fail("bad_request", "record.data gerekli (metin; mime için base64)");
        const auto data = r["data"].get<std::string>();
        total += data.size();
        const std::string type = r.contains("recordType") && r["recordType"].is_string() ? r["recordType"].get<std::string>() : "";
        if (type == "text") {
            std::string lang = "tr";
            if (r.contains("lang") && r["lang"].is_string()) {
                lang = r["lang"].get<std::string>();
                if (lang.size() > 16) return bridge_fail("bad_request", "lang geçersiz");
            }
            out.push_back(OJson{{"recordType", "text"}, {"data", data}, {"lang", lang}});
        } else if (type == "mime") {
            const std::string mt = r.contains("mediaType") && r["mediaType"].is_string() ? r["mediaType"].get<std::string>() : "";
            if (!media_type_ok(mt)) return bridge_fail("bad_request", "mediaType gerekli");
            if (!core::secret_store::b64_decode(data)) return bridge_fail("bad_request", "mime data: base64");
            out.push_back(OJson{{"recordType", "mime"}, {"mediaType", mt}, {"data", data}});
        } else if (type == "url") {
            const auto scheme = url_scheme(data);
            if (scheme.empty()) return bridge_fail("bad_request", "url geçersiz");
            if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel" && scheme != "geo" &&
                scheme != "sms")
                return bridge_fail("bad_request", "url: http, https, mailto, tel, geo, sms");
            out.push_back(OJson{{"recordType", "url"}, {"data", data}});
        } else {
            return bridge_fail("bad_request", "recordType: text | url | mime");
        }
    }
    if (total > 8192) return bridge_fail("too_large", "NDEF iletisi en çok 8 KB");
    return out;
}

BridgeOutcome nfc_method(lib::App& app, const InstallEntry& entry, const BridgeCall& call) {
    if (!ext_has_permission(entry, "nfc")) return std::unexpected(permission_required_error("nfc"));
    if (call.background) return bridge_fail("ui_only", "nfc yalnız arayüzden");
    auto st = hw_state(app);
    const auto owner = hw_owner_arg(call.args);
    if (call.method == "nfc.scan") {
        auto answer = nfc_reader_run(*st, entry.id, owner, {"nfc-read", "", nfc_timeout_arg(call.args, 60000)});
        if (!answer) return answer;
        return error_member(*answer);
    }
    if (call.method == "nfc.write") {
        auto records = nfc_records_check(call.args);
        if (!records) return std::unexpected(std::move(records.error()));
        // The bridge sets this member only from the shell page's own confirmation of the call.
        const bool confirmed = call.args.contains("__vlConfirmed") && call.args["__vlConfirmed"].is_boolean() &&
                               call.args["__vlConfirmed"].get<bool>();
        if (!confirmed) return bridge_fail("cancelled", "nfc.write kullanıcı onayı olmadan yazılmaz");
        auto answer = nfc_reader_run(*st, entry.id, owner, {"nfc-write", records->dump(), nfc_timeout_arg(call.args, 60000)});
        if (!answer) return answer;
        auto mapped = error_member(*answer);
        if (!mapped) return mapped;
        return nullptr;
    }
    if (call.method == "nfc.stop") {
        nfc_reader_release(app, entry.id, owner);
        return nullptr;
    }
    return bridge_fail("unknown_method", "bilinmeyen yöntem: " + call.method);
}

void nfc_reader_release(lib::App& app, const std::string& ext_id, const std::optional<std::string>& owner) {
    auto st = hw_state(app);
    bool released = false;
    {
        std::lock_guard lock(st->nfc_mutex);
        if (st->nfc_slot && st->nfc_slot->first == ext_id && (!owner || st->nfc_slot->second == *owner)) {
            st->nfc_slot.reset();
            released = true;
        }
    }
    if (released) k_log.info("[hw] {}: NFC okuyucu kipi bırakıldı (çerçeve kapandı / durduruldu)", ext_id);
}

BridgeResult<OJson> contacts_fields_arg(const OJson& args) {
    if (!args.is_object() || !args.contains("fields") || !args["fields"].is_array())
        return OJson::array({"name", "email", "tel"});
    OJson fields = OJson::array();
    for (const auto& e : args["fields"]) {
        const std::string t = e.is_string() ? e.get<std::string>() : "";
        if (t != "name" && t != "email" && t != "tel") return bridge_fail("bad_request", "fields: name | email | tel (" + t + ")");
        if (std::find(fields.begin(), fields.end(), OJson(t)) == fields.end()) fields.push_back(t);
    }
    if (fields.empty()) return bridge_fail("bad_request", "fields boş");
    return fields;
}

BridgeOutcome contacts_answer_map(const OJson& answer, const OJson& fields, bool multiple) {
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) return error_member(answer);
    if (answer.is_object() && answer.contains("cancelled") && answer["cancelled"] == true) return OJson::array();
    OJson out = OJson::array();
    if (!answer.is_object() || !answer.contains("contacts") || !answer["contacts"].is_array()) return out;
    const auto& contacts = answer["contacts"];
    const std::size_t take = std::min<std::size_t>(contacts.size(), multiple ? 100 : 1);
    for (std::size_t i = 0; i < take; ++i) {
        const auto& c = contacts[i];
        OJson entry = OJson::object();
        for (const auto& f : fields) {
            const auto name = f.get<std::string>();
            OJson values = OJson::array();
            if (c.is_object() && c.contains(name) && c[name].is_array()) {
                for (const auto& v : c[name]) {
                    if (values.size() == 20) break;
                    if (!v.is_string()) continue;
                    const auto& s = v.get_ref<const std::string&>();
                    if (s.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
                    values.push_back(cut_chars(s, 300));
                }
            }
            entry[name] = std::move(values);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

BridgeOutcome contacts_method(const InstallEntry& entry, const BridgeCall& call) {
    if (!ext_has_permission(entry, "contacts", "pick")) return std::unexpected(permission_required_error("contacts.pick"));
    if (call.background) return bridge_fail("ui_only", "contacts.pick yalnız arayüzden");
    if (call.method != "contacts.pick") return bridge_fail("unknown_method", "bilinmeyen yöntem: " + call.method);
    auto fields = contacts_fields_arg(call.args);
    if (!fields) return std::unexpected(std::move(fields.error()));
    const bool multiple = call.args.is_object() && call.args.contains("multiple") && call.args["multiple"] == true;
    const OJson payload = {{"fields", *fields}, {"multiple", multiple}};
    auto answer = mobile_request({"contacts", payload.dump(), 300000});
    if (!answer) return answer;
    return contacts_answer_map(*answer, *fields, multiple);
}

}  // namespace velorn::app::ext
