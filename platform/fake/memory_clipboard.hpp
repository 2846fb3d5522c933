#pragma once
// A clipboard in memory; answers on the caller's thread before the call returns.

#include <mutex>

#include "platform/include/clipboard.hpp"

namespace velorn::platform {

class MemoryClipboard final : public Clipboard {
public:
    void read_text(TextDone done) override;
    void write_text(std::string text, WriteDone done) override;

    // What the clipboard holds, as another program would see it.
    std::optional<std::string> text() const;
    void set_text(std::optional<std::string> text);
    // Answers every later call with `error` (none: work again).
    void fail_with(std::optional<Error> error);

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text;  // under m_mutex
    std::optional<Error> m_error;       // under m_mutex
};

}  // namespace velorn::platform
