#include "app/src/secure/confirm/confirm_texts.hpp"

#include <gtest/gtest.h>

namespace velorn::app::secure::confirm {
namespace {

TEST(SecureConfirmTexts, TitlesAndButtonsPerActionAndLanguage) {
    struct Case {
        const char* action;
        bool english;
        const char* title;
        const char* confirm;
    };
    const Case cases[] = {
        {"wrap_for", false, "Başka cihaza Güvenli Alan erişimi verilsin mi?", "Erişim ver"},
        {"wrap_for", true, "Give another device Secure Area access?", "Grant access"},
        {"new_recovery", false, "Yeni kurtarma anahtarı oluşturulsun mu?", "Oluştur"},
        {"new_recovery", true, "Create a new recovery key?", "Create"},
        {"rewrap_password", false, "Güvenli Alan parolası değiştirilsin mi?", "Parolayı değiştir"},
        {"rewrap_password", true, "Change Secure Area password?", "Change password"},
        {"vault_rewrap", false, "Kasa parolası değiştirilsin mi?", "Parolayı değiştir"},
        {"vault_rewrap", true, "Change vault password?", "Change password"},
    };
    for (const auto& c : cases) {
        const auto t = secure_confirm_texts(c.action, "x", c.english);
        EXPECT_EQ(t.title, c.title) << c.action;
        EXPECT_EQ(t.confirm_label, c.confirm) << c.action;
        EXPECT_EQ(t.cancel_label, c.english ? "Cancel" : "Vazgeç") << c.action;
    }
}

TEST(SecureConfirmTexts, MessagesInFull) {
    EXPECT_EQ(secure_confirm_texts("wrap_for", "500 253 700 074", false).message,
              "Güvenli Alan ana anahtarı başka bir cihaz için şifrelenip ona verilecek. O cihaz bundan sonra "
              "Güvenli "
              "Alan'daki TÜM mevcut ve gelecekteki dosyaları açabilir.\n\nCihaz parmak izi: 500 253 700 "
              "074\n\nYalnız "
              "bu isteği şu an kendin başlattıysan ve parmak izi o cihazda görünenle aynıysa onayla.");
    EXPECT_EQ(
        secure_confirm_texts("wrap_for", "500 253 700 074", true).message,
        "The Secure Area master key will be encrypted for another device and handed to it. That device will "
        "then be able to open ALL current and future files in your Secure Area.\n\nDevice fingerprint: 500 "
        "253 "
        "700 074\n\nOnly approve if you started this request just now and the fingerprint matches the one "
        "shown on that device.");
    EXPECT_EQ(secure_confirm_texts("new_recovery", "ignored", false).message,
              "Yeni bir Güvenli Alan kurtarma anahtarı oluşturulup ekranda gösterilecek. Bu anahtar, Güvenli "
              "Alan'daki "
              "TÜM dosyaları parola olmadan açar; güvenli bir yerde sakla ve kimseyle paylaşma.\n\nYalnız "
              "bunu şu an "
              "kendin istediysen onayla.");
    EXPECT_EQ(
        secure_confirm_texts("new_recovery", "", true).message,
        "A new Secure Area recovery key will be created and shown on screen. This key opens EVERY file in "
        "your "
        "Secure Area without the password; store it safely and never share it.\n\nOnly approve if you asked "
        "for this yourself just now.");
    EXPECT_EQ(
        secure_confirm_texts("rewrap_password", "", false).message,
        "Güvenli Alan ana anahtarı yeni parolayla şifrelenip sunucuya kaydedilecek. Yeni parolayı bilen "
        "herkes "
        "Güvenli Alan'daki tüm dosyaları açabilir.\n\nYalnız parolayı şu an kendin değiştiriyorsan onayla.");
    EXPECT_EQ(
        secure_confirm_texts("rewrap_password", "", true).message,
        "The Secure Area master key will be encrypted with the new password and stored on the server. Anyone "
        "who knows the new password can open every file in your Secure Area.\n\nOnly approve if you are "
        "changing the password yourself right now.");
    // The vault name stands unchanged between the typographic quotation marks.
    EXPECT_EQ(
        secure_confirm_texts("vault_rewrap", "a\"b\nc", false).message,
        "\u201ca\"b\nc\u201d kasasının anahtarı yeni parolayla şifrelenip kaydedilecek. Yeni parolayı bilen "
        "herkes kasanın tüm içeriğini açabilir.\n\nYalnız parolayı şu an kendin değiştiriyorsan onayla.");
    EXPECT_EQ(
        secure_confirm_texts("vault_rewrap", "notes", true).message,
        "The key of the \u201cnotes\u201d vault will be encrypted with the new password and saved. Anyone "
        "who "
        "knows the new password can open everything in the vault.\n\nOnly approve if you are changing the "
        "password yourself right now.");
}

}  // namespace
}  // namespace velorn::app::secure::confirm
