#include "core/src/grants/texts.hpp"

#include <fmt/format.h>

#include <array>

namespace velorn::core::grants {
namespace {

struct Description {
    std::string_view tr;
    std::string_view en;
};

constexpr std::array<Description, 9> k_descriptions{{
    {"Klavye ve fare ile kontrol", "Control with keyboard and mouse"},
    {"Pano", "Clipboard"},
    {"Ekranımı görme", "View my screen"},
    {"Sesimi alma", "Receive my sound"},
    {"Mikrofonunu bana aktarma", "Stream its mic to me"},
    {"Bana dosya gönderme (orada kopyaladığını burada yapıştırma)",
     "Send me files (paste here what it copied there)"},
    {"Dosyalarıma ve sürücülerime erişme (salt okuma)", "Browse my files & drives (read-only)"},
    {"Bu cihazda uzak kabuk açma (hizmet kullanıcısı olarak)",
     "Open a remote shell on this device (as the service user)"},
    {"Bu cihazdaki izinli portlara bağlanma (port yönlendirme)",
     "Connect to allowed ports on this device (port forwarding)"},
}};

}  // namespace

std::string_view feature_description(GrantFeature feature, bool english) {
    const auto& d = k_descriptions[static_cast<std::size_t>(feature)];
    return english ? d.en : d.tr;
}

GrantQuestion grant_consent_text(std::string_view name, GrantFeature feature, std::string_view fingerprint,
                                 bool english) {
    const auto what = feature_description(feature, english);
    if (english) {
        return {
            fmt::format("Allow {}?", name),
            fmt::format("{0} will be able to do this on this device without asking again:\n\n• {1}\n\n"
                        "Key fingerprint of {0}:\n{2}\n\n"
                        "It stays allowed until you turn it off (or {0}'s key changes). Only allow devices "
                        "you own.",
                        name, what, fingerprint),
            "Allow", "Cancel"};
    }
    return {fmt::format("{} için izin verilsin mi?", name),
            fmt::format("{0} bundan sonra bu cihazda sormadan şunu yapabilecek:\n\n• {1}\n\n"
                        "{0} anahtar parmak izi:\n{2}\n\n"
                        "Sen kapatana (ya da {0} cihazının anahtarı değişene) kadar geçerli. Yalnız kendi "
                        "cihazlarına izin ver.",
                        name, what, fingerprint),
            "İzin ver", "Vazgeç"};
}

GrantQuestion key_change_prompt(std::string_view name, std::string_view fingerprint, bool english) {
    if (english) {
        return {
            fmt::format("{}: new security key", name),
            fmt::format("The security key of {} changed (the app was reinstalled or signed in again). Its "
                        "permissions on this device are paused.\n\nNew key fingerprint:\n{}\n\n"
                        "If this is your device, allow it again with the new key.",
                        name, fingerprint),
            "Allow with new key", "Cancel"};
    }
    return {
        fmt::format("{}: yeni güvenlik anahtarı", name),
        fmt::format("{} cihazının güvenlik anahtarı değişti (uygulama yeniden kuruldu ya da giriş yeniden "
                    "yapıldı). Bu cihazdaki izinleri askıda.\n\nYeni anahtar parmak izi:\n{}\n\n"
                    "Kendi cihazınsa yeni anahtarla yeniden izin ver.",
                    name, fingerprint),
        "Yeni anahtarla izin ver", "Vazgeç"};
}

}  // namespace velorn::core::grants
