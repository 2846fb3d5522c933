#include "platform/fake/memory_clipboard.hpp"

namespace velorn::platform {

void MemoryClipboard::read_text(TextDone done) {
    Result<std::optional<std::string>> answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_error)
            answer = std::unexpected(*m_error);
        else
            answer = m_text;
    }
    done(std::move(answer));
}

void MemoryClipboard::write_text(std::string text, WriteDone done) {
    Result<> answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_error)
            answer = std::unexpected(*m_error);
        else
            m_text = std::move(text);
    }
    if (done) done(std::move(answer));
}

std::optional<std::string> MemoryClipboard::text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void MemoryClipboard::set_text(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

void MemoryClipboard::fail_with(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

}  // namespace velorn::platform
