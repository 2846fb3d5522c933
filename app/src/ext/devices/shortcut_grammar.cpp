#include "app/src/ext/devices/shortcut_grammar.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace velorn::app::ext {
namespace {

struct KeyName {
    std::string_view canonical;
    std::array<std::string_view, 2> accepted;  // empty: none
};
constexpr std::array k_keys = {
    KeyName{"Space", {"SPACE", ""}},          KeyName{"Enter", {"ENTER", ""}},
    KeyName{"Tab", {"TAB", ""}},              KeyName{"Escape", {"ESC", "ESCAPE"}},
    KeyName{"Backspace", {"BACKSPACE", ""}},  KeyName{"Delete", {"DELETE", ""}},
    KeyName{"Insert", {"INSERT", ""}},        KeyName{"Home", {"HOME", ""}},
    KeyName{"End", {"END", ""}},              KeyName{"PageUp", {"PAGEUP", ""}},
    KeyName{"PageDown", {"PAGEDOWN", ""}},    KeyName{"Up", {"UP", "ARROWUP"}},
    KeyName{"Down", {"DOWN", "ARROWDOWN"}},   KeyName{"Left", {"LEFT", "ARROWLEFT"}},
    KeyName{"Right", {"RIGHT", "ARROWRIGHT"}}, KeyName{"Comma", {"COMMA", ","}},
    KeyName{"Period", {"PERIOD", "."}},       KeyName{"Slash", {"SLASH", "/"}},
    KeyName{"Semicolon", {"SEMICOLON", ";"}}, KeyName{"Quote", {"QUOTE", "'"}},
    KeyName{"BracketLeft", {"BRACKETLEFT", "["}}, KeyName{"BracketRight", {"BRACKETRIGHT", "]"}},
    KeyName{"Backslash", {"BACKSLASH", "\\"}}, KeyName{"Minus", {"MINUS", "-"}},
    KeyName{"Equal", {"EQUAL", "="}},         KeyName{"Backquote", {"BACKQUOTE", "`"}},
    KeyName{"PrintScreen", {"PRINTSCREEN", ""}}, KeyName{"Pause", {"PAUSE", ""}},
    KeyName{"CapsLock", {"CAPSLOCK", ""}},    KeyName{"NumLock", {"NUMLOCK", ""}},
    KeyName{"ScrollLock", {"SCROLLLOCK", ""}},
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string> key_of(const std::string& p) {
    for (const auto& k : k_keys)
        for (auto name : k.accepted)
            if (!name.empty() && name == p) return std::string(k.canonical);
    if (p.size() == 1 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= '0' && p[0] <= '9'))) return p;
    if (p.size() == 4 && p.starts_with("KEY") && p[3] >= 'A' && p[3] <= 'Z') return p.substr(3);
    if (p.size() == 6 && p.starts_with("DIGIT") && p[5] >= '0' && p[5] <= '9') return p.substr(5);
    if (p.size() >= 2 && p[0] == 'F' && all_digits(p.substr(1)) && p[1] != '0' && p.size() <= 3) {
        const int n = std::stoi(p.substr(1));
        if (n >= 1 && n <= 24) return p;
    }
    for (std::string_view prefix : {"NUMPAD", "NUM"}) {
        if (p.starts_with(prefix)) {
            const auto rest = std::string_view(p).substr(prefix.size());
            if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return "Numpad" + std::string(rest);
        }
    }
    return std::nullopt;
}

bool is_letter_key(const std::string& k) { return k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z'; }
int f_key_number(const std::string& k) {
    if (k.size() < 2 || k[0] != 'F' || !all_digits(std::string_view(k).substr(1))) return 0;
    return std::stoi(k.substr(1));
}

}  // namespace

BridgeResult<std::string> shortcut_normalize(std::string_view text) {
    const auto invalid = [&] {
        return bridge_fail("bad_request", fmt::format("geçersiz kısayol: {} (ör. \"CmdOrCtrl+Shift+K\")", text));
    };
    if (text.size() > 64) return invalid();
    bool ctrl = false, alt = false, shift = false, super = false;
    std::optional<std::string> key;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        const auto piece = trim_ascii(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (piece.empty() || key) return invalid();
        const std::string p = upper(piece);
        if (p == "CTRL" || p == "CONTROL" || p == "CMDORCTRL" || p == "CMDORCONTROL" || p == "COMMANDORCTRL" ||
            p == "COMMANDORCONTROL") {
            ctrl = true;
        } else if (p == "ALT" || p == "OPTION") {
            alt = true;
        } else if (p == "SHIFT") {
            shift = true;
        } else if (p == "CMD" || p == "COMMAND" || p == "META" || p == "SUPER") {
            super = true;
        } else if (auto k = key_of(p)) {
            key = std::move(*k);
        } else {
            return invalid();
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!key) return invalid();
    std::string normal;
    if (ctrl) normal += "Ctrl+";
    if (alt) normal += "Alt+";
    if (shift) normal += "Shift+";
    if (super) normal += "Super+";
    normal += *key;

    const auto reserved = [&](std::string_view reason) {
        return bridge_fail("shortcut_reserved", fmt::format("{} sistem kısayoluyla çakışıyor: {}", normal, reason));
    };
    const int f = f_key_number(*key);
    const bool letter = is_letter_key(*key);
    if (*key == "NumLock" || *key == "CapsLock" || *key == "ScrollLock" || *key == "PrintScreen")
        return reserved("sistem tuşu");
    if (super) return reserved("Windows/Super tuşlu kısayollar sisteme ayrılmış");
    if (int(ctrl) + int(alt) + int(shift) < 2)
        return reserved("en az iki değiştirici gerekli (ör. Ctrl+Shift+K, Ctrl+Alt+Shift+F9)");
    if (!letter && f == 0) return reserved("yalnız harf (A–Z) ya da F1–F24 tuşu");
    if (ctrl && alt && shift && f == 12) return reserved("klavye & fare paylaşımı acil durdurma akoru");
    if (ctrl && alt && !shift && letter)
        return reserved("Ctrl+Alt+harf Windows'ta AltGr ile yazılan karakterlerle çakışır (@, €, { …)");
    if (ctrl && alt && !shift && f > 0) return reserved("oturum / masaüstü / sanal konsol");
    if (alt && shift && !ctrl && f >= 1 && f <= 12) return reserved("pencere menüsü / kapatma");
    if (ctrl && shift && !alt && letter && std::string_view("CNPTVWZ").find((*key)[0]) != std::string_view::npos)
        return reserved("düzenleme / tarayıcı kısayolu (kopyala, yapıştır, sekme, pencere …)");
    return normal;
}

}  // namespace velorn::app::ext
