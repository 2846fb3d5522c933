// Hardware methods through ext_call: routing, guards, getDevices and request, and the NFC and
// contacts checks before the platform's "unsupported".

#include <gtest/gtest.h>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/mobile.hpp"
#include "tests/support/hw_fixture.hpp"

namespace velorn::test_ext_hw {
namespace {

struct Case {
    std::string ext;
    std::string method;
    OJson args;
    std::string code;
    std::string message;
};

TEST_F(HwTest, RoutingAndGuards) {
    const std::vector<Case> cases = {
        {"acme.hw", "usb", OJson::object(), "unknown_method", "bilinmeyen yöntem: usb"},
        {"acme.hw", "serial.", OJson::object(), "bad_request", "id gerekli"},
        {"acme.hw", "serial.frob", OJson::object(), "bad_request", "id gerekli"},
        {"acme.hw", "serial.request", OJson::object(), "ui_only", "request() kabukta karşılanır"},
        {"acme.hw", "usb.open", {{"id", "usb_0000000000000000"}}, "not_found",
         "Cihaz tanıtıcısı yok ya da kapandı; yeniden request() ile iste"},
        {"acme.plain", "usb.hid.getDevices", OJson::object(), "permission_required", "Bu işlem için usb izni gerekli"},
        {"acme.plain", "serial.getDevices", OJson::object(), "permission_required", "Bu işlem için serial izni gerekli"},
        {"acme.plain", "bluetooth.getDevices", OJson::object(), "permission_required",
         "Bu işlem için bluetooth izni gerekli"},
    };
    for (const auto& c : cases) {
        const auto a = c.ext == "acme.hw" ? hw_call(c.method, c.args)
                                          : ext_call(c.ext, c.method, c.args, OJson{{"owner", frame_key(c.ext)}});
        ASSERT_FALSE(a.resolved) << c.method << ": " << a.json;
        const auto e = json(a);
        EXPECT_EQ(e["code"], c.code) << c.method;
        EXPECT_EQ(e["message"], c.message) << c.method;
    }
    const auto none = hw_call("serial.getDevices", OJson::object());
    ASSERT_TRUE(none.resolved) << none.json;
    EXPECT_EQ(json(none), OJson::array());
}

TEST_F(HwTest, NfcWriteChecksRecordsThenConfirmation) {
    auto text = [](std::size_t n) { return OJson{{"recordType", "text"}, {"data", std::string(n, 'a')}}; };
    const std::vector<std::pair<OJson, std::string>> cases = {
        {OJson::object(), "records gerekli"},
        {OJson::array(), "records: 1–16 kayıt"},
        {OJson(std::vector<OJson>(17, text(1))), "records: 1–16 kayıt"},
        {OJson::array({OJson{{"recordType", "text"}}}), "record.data gerekli (metin; mime için base64)"},
        {OJson::array({OJson{{"recordType", "text"}, {"data", "x"}, {"lang", std::string(17, 'a')}}}), "lang geçersiz"},
        {OJson::array({OJson{{"recordType", "mime"}, {"data", "AA=="}, {"mediaType", "text plain"}}}), "mediaType gerekli"},
        {OJson::array({OJson{{"recordType", "mime"}, {"data", "AA"}, {"mediaType", "a/b"}}}), "mime data: base64"},
        {OJson::array({OJson{{"recordType", "url"}, {"data", "ftp://x.org/"}}}), "url: http, https, mailto, tel, geo, sms"},
        {OJson::array({OJson{{"recordType", "url"}, {"data", "no scheme"}}}), "url geçersiz"},
        {OJson::array({OJson{{"recordType", "ndef"}, {"data", "x"}}}), "recordType: text | url | mime"},
    };
    for (const auto& [records, message] : cases) {
        OJson args = OJson::object();
        if (!records.is_object()) args["records"] = records;
        const auto a = ext_call("acme.hw", "nfc.write", args, OJson{{"owner", page}, {"confirmed", true}});
        ASSERT_FALSE(a.resolved) << message;
        EXPECT_EQ(json(a)["message"], message);
    }
    // 16 records of 8193 bytes in all.
    std::vector<OJson> big(16, text(512));
    big[0] = text(513);
    const auto large = ext_call("acme.hw", "nfc.write", OJson{{"records", big}}, OJson{{"owner", page}, {"confirmed", true}});
    EXPECT_EQ(json(large)["code"], "too_large");

    const OJson ok = {{"records", OJson::array({OJson{{"recordType", "url"}, {"data", "HTTPS://Example.org/"}}})}};
    EXPECT_EQ(json(hw_call("nfc.write", ok))["code"], "cancelled");
    // A page cannot confirm for itself: the member it sends is dropped by the bridge.
    OJson forged = ok;
    forged["__vlConfirmed"] = true;
    EXPECT_EQ(json(hw_call("nfc.write", forged))["code"], "cancelled");
    const auto confirmed = ext_call("acme.hw", "nfc.write", ok, OJson{{"owner", page}, {"confirmed", true}});
    EXPECT_EQ(json(confirmed)["code"], "unsupported");
    EXPECT_EQ(json(confirmed)["message"], "NFC bu cihazda desteklenmiyor");
    EXPECT_EQ(json(hw_call("nfc.scan", OJson::object()))["message"], "NFC bu cihazda desteklenmiyor");
    EXPECT_TRUE(hw_call("nfc.stop", OJson::object()).resolved);
    EXPECT_FALSE(hw->nfc_slot.has_value());
}

TEST_F(HwTest, ContactsFieldsBeforeThePicker) {
    const std::vector<std::pair<OJson, std::string>> cases = {
        {OJson::array({"tel", "x"}), "fields: name | email | tel (x)"},
        {OJson::array({1}), "fields: name | email | tel ()"},
        {OJson::array(), "fields boş"},
        {OJson::array({"tel", "name", "tel"}), "Kişi seçici bu cihazda desteklenmiyor"},
    };
    for (const auto& [fields, message] : cases) {
        const auto a = hw_call("contacts.pick", OJson{{"fields", fields}});
        ASSERT_FALSE(a.resolved);
        EXPECT_EQ(json(a)["message"], message);
    }
    EXPECT_EQ(app::ext::contacts_fields_arg(OJson{{"fields", {"tel", "name", "tel"}}}).value(), OJson::array({"tel", "name"}));
    const OJson answer = {{"contacts", OJson::array({OJson{{"tel", {" ", "1", 5, "2"}}, {"name", "x"}}, OJson{{"tel", {"3"}}}})}};
    const auto mapped = app::ext::contacts_answer_map(answer, OJson::array({"tel", "name"}), false);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, OJson::parse(R"([{"tel":["1","2"],"name":[]}])"));
}

TEST(HwArgs, DataArgumentForms) {
    using app::ext::hw_data_arg;
    EXPECT_EQ(hw_data_arg(OJson{{"d", {0, 255}}}, "d").value(), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_TRUE(hw_data_arg(OJson{{"d", ""}}, "d").value().empty());
    EXPECT_TRUE(hw_data_arg(OJson{{"d", OJson::array()}}, "d").value().empty());
    const std::vector<std::pair<OJson, std::string>> bad = {
        {OJson::object(), "d gerekli"},          {OJson{{"d", {256}}}, "d: 0–255 bayt dizisi"},
        {OJson{{"d", {-1}}}, "d: 0–255 bayt dizisi"}, {OJson{{"d", {1.5}}}, "d: 0–255 bayt dizisi"},
        {OJson{{"d", {"1"}}}, "d: 0–255 bayt dizisi"}, {OJson{{"d", "AA"}}, "d: base64 geçersiz"},
        {OJson{{"d", true}}, "d: bayt gerekli"},     {OJson{{"d", 5}}, "d: bayt gerekli"},
        {OJson{{"d", {std::uint64_t{1} << 63}}}, "d: 0–255 bayt dizisi"},
        {OJson{{"d", {~std::uint64_t{0}}}}, "d: 0–255 bayt dizisi"},
    };
    for (const auto& [args, message] : bad) {
        const auto got = hw_data_arg(args, "d");
        ASSERT_FALSE(got.has_value()) << args.dump();
        EXPECT_EQ(got.error().message, message) << args.dump();
    }
    EXPECT_TRUE(hw_data_arg(OJson{{"d", std::vector<int>(1'048'576, 7)}}, "d"));
    EXPECT_EQ(hw_data_arg(OJson{{"d", std::vector<int>(1'048'577, 7)}}, "d").error().code, "too_large");
    const std::string max_b64 = app::ext::hw_base64(std::vector<std::uint8_t>(1'048'576, 1));
    EXPECT_TRUE(hw_data_arg(OJson{{"d", max_b64}}, "d"));
    EXPECT_EQ(hw_data_arg(OJson{{"d", app::ext::hw_base64(std::vector<std::uint8_t>(1'048'577, 1))}}, "d").error().code,
              "too_large");

    std::vector<OJson> forty(40, OJson::object());
    EXPECT_EQ(app::ext::hw_filters(OJson{{"filters", forty}}).size(), 32u);
    EXPECT_EQ(app::ext::hw_filters(OJson{{"filters", {1, OJson::object(), "x"}}}).size(), 1u);
}

}  // namespace
}  // namespace velorn::test_ext_hw
