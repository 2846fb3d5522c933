#pragma once
// A credential the sync engine keeps in memory (the session token, a header value made of it): read
// like a std::string, its bytes are overwritten with zeros when it is replaced or released.

#include <string>
#include <string_view>
#include <utility>

#include "core/src/secret_store/secret_bytes.hpp"

namespace velorn::core::sync {

class SecretString : public std::string {
public:
    SecretString() = default;
    SecretString(const char* text) : std::string(text) {}                 // NOLINT: reads as a text
    SecretString(const std::string& text) : std::string(text) {}          // NOLINT
    SecretString(std::string_view text) : std::string(text) {}            // NOLINT
    SecretString(const SecretString& other) : std::string(other) {}
    SecretString(SecretString&& other) noexcept : std::string(std::move(other)) { other.wipe(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) assign_wiped(other);
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            std::string::operator=(std::move(other));
            other.wipe();
        }
        return *this;
    }
    SecretString& operator=(std::string_view text) {
        assign_wiped(text);
        return *this;
    }
    SecretString& operator=(const std::string& text) { return *this = std::string_view(text); }
    SecretString& operator=(const char* text) { return *this = std::string_view(text); }
    ~SecretString() { wipe(); }

    void wipe() noexcept { secret_store::wipe_string(*this); }

private:
    void assign_wiped(std::string_view text) {
        wipe();
        std::string::assign(text);
    }
};

}  // namespace velorn::core::sync
