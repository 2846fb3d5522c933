#pragma once
// Entry names read and written as UTF-8 whatever the process locale: the reader converts names to
// the calling thread's locale, so this scope gives the thread a UTF-8 character type while it lives.

namespace velorn::app::transfer::archive {

class Utf8NameScope {
public:
    Utf8NameScope();
    ~Utf8NameScope();
    Utf8NameScope(const Utf8NameScope&) = delete;
    Utf8NameScope& operator=(const Utf8NameScope&) = delete;

private:
    void* m_previous;  // the thread's locale before, restored at the end (none when unchanged)
};

}  // namespace velorn::app::transfer::archive
