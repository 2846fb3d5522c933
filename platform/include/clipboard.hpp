#pragma once
// The clipboard's text.

#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The text, none when the clipboard holds no text; an error when there is no display.
    using TextDone = std::function<void(Result<std::optional<std::string>>)>;
    using WriteDone = std::function<void(Result<>)>;

    // Any thread; never blocks. `done` runs once on the GTK thread (the test double: on the caller's
    // thread before the call returns) and must not block.
    virtual void read_text(TextDone done) = 0;

    // Any thread; never blocks. Puts UTF-8 `text` on the clipboard; `done` (may be empty) runs once as
    // for read_text, with an error when there is no display.
    virtual void write_text(std::string text, WriteDone done) = 0;
};

}  // namespace velorn::platform
