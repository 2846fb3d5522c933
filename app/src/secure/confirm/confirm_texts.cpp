#include "app/src/secure/confirm/confirm_texts.hpp"

namespace velorn::app::secure::confirm {

SecureConfirmTexts secure_confirm_texts(std::string_view action, std::string_view detail, bool english) {
    const std::string d(detail);
    SecureConfirmTexts t;
    t.cancel_label = english ? "Cancel" : "Vazgeç";
    if (action == "rewrap_password") {
        if (english) {
            t.title = "Change Secure Area password?";
            t.message =
                "The Secure Area master key will be encrypted with the new password and stored on the "
                "server. Anyone who knows the new password can open every file in your Secure Area.\n\n"
                "Only approve if you are changing the password yourself right now.";
            t.confirm_label = "Change password";
        } else {
            t.title = "Güvenli Alan parolası değiştirilsin mi?";
            t.message =
                "Güvenli Alan ana anahtarı yeni parolayla şifrelenip sunucuya kaydedilecek. Yeni parolayı "
                "bilen herkes Güvenli Alan'daki tüm dosyaları açabilir.\n\n"
                "Yalnız parolayı şu an kendin değiştiriyorsan onayla.";
            t.confirm_label = "Parolayı değiştir";
        }
    } else if (action == "new_recovery") {
        if (english) {
            t.title = "Create a new recovery key?";
            t.message =
                "A new Secure Area recovery key will be created and shown on screen. This key opens EVERY "
                "file in your Secure Area without the password; store it safely and never share it.\n\n"
                "Only approve if you asked for this yourself just now.";
            t.confirm_label = "Create";
        } else {
            t.title = "Yeni kurtarma anahtarı oluşturulsun mu?";
            t.message =
                "Yeni bir Güvenli Alan kurtarma anahtarı oluşturulup ekranda gösterilecek. Bu anahtar, "
                "Güvenli Alan'daki TÜM dosyaları parola olmadan açar; güvenli bir yerde sakla ve kimseyle "
                "paylaşma.\n\n"
                "Yalnız bunu şu an kendin istediysen onayla.";
            t.confirm_label = "Oluştur";
        }
    } else if (action == "wrap_for") {
        if (english) {
            t.title = "Give another device Secure Area access?";
            t.message =
                "The Secure Area master key will be encrypted for another device and handed to it. That "
                "device will then be able to open ALL current and future files in your Secure Area.\n\n"
                "Device fingerprint: " +
                d +
                "\n\n"
                "Only approve if you started this request just now and the fingerprint matches the one "
                "shown on that device.";
            t.confirm_label = "Grant access";
        } else {
            t.title = "Başka cihaza Güvenli Alan erişimi verilsin mi?";
            t.message =
                "Güvenli Alan ana anahtarı başka bir cihaz için şifrelenip ona verilecek. O cihaz bundan "
                "sonra Güvenli Alan'daki TÜM mevcut ve gelecekteki dosyaları açabilir.\n\n"
                "Cihaz parmak izi: " +
                d +
                "\n\n"
                "Yalnız bu isteği şu an kendin başlattıysan ve parmak izi o cihazda görünenle aynıysa "
                "onayla.";
            t.confirm_label = "Erişim ver";
        }
    } else if (action == "vault_rewrap") {
        if (english) {
            t.title = "Change vault password?";
            t.message = "The key of the \u201c" + d +
                        "\u201d vault will be encrypted with the new password and saved. "
                        "Anyone who knows the new password can open everything in the vault.\n\n"
                        "Only approve if you are changing the password yourself right now.";
            t.confirm_label = "Change password";
        } else {
            t.title = "Kasa parolası değiştirilsin mi?";
            t.message = "\u201c" + d +
                        "\u201d kasasının anahtarı yeni parolayla şifrelenip kaydedilecek. Yeni "
                        "parolayı bilen herkes kasanın tüm içeriğini açabilir.\n\n"
                        "Yalnız parolayı şu an kendin değiştiriyorsan onayla.";
            t.confirm_label = "Parolayı değiştir";
        }
    } else {
        t.title = english ? "Approve this Secure Area change?" : "Bu Güvenli Alan değişikliği onaylansın mı?";
        t.message = d;
        t.confirm_label = english ? "Approve" : "Onayla";
    }
    return t;
}

}  // namespace velorn::app::secure::confirm
