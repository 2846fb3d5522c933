#pragma once
// Secret text in memory (tokens, values read from the secret file): overwritten with zero bytes
// before it is released, and never printed.

#include <string>
#include <string_view>

#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secret_store {

class SecretText {
public:
    SecretText() = default;
    // A short text's bytes stay in `value`'s own buffer once moved from: wiped there too.
    explicit SecretText(std::string value) : m_value(std::move(value)) { wipe_string(value); }
    SecretText(const SecretText& other) : m_value(other.m_value) {}
    SecretText(SecretText&& other) noexcept : m_value(std::move(other.m_value)) { wipe_string(other.m_value); }
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    // Takes `text` in place of the value, which is wiped first.
    void assign(std::string_view text);
    ~SecretText() { wipe_string(m_value); }

    std::string_view view() const { return m_value; }
    // For a library that takes a NUL-terminated text.
    const char* c_str() const { return m_value.c_str(); }
    bool empty() const { return m_value.empty(); }
    bool operator==(const SecretText& o) const { return m_value == o.m_value; }

private:
    std::string m_value;
};

// "Bearer <token>" in one allocation of its size: a request wipes its header values, and no grown
// copy is left behind.
std::string bearer_value(std::string_view token);
inline std::string bearer_value(const SecretText& token) { return bearer_value(token.view()); }

}  // namespace velorn::core::secret_store
