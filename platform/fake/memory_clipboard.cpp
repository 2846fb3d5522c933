#include "platform/fake/memory_clipboard.hpp"

#include <glib-object.h>

#include <utility>

#include "platform/linux/clipboard/pixbuf_decode.hpp"

namespace velorn::platform {

namespace {
constexpr const char* k_memory_text_target = "UTF8_STRING";
}

std::optional<std::uint64_t> MemoryClipboard::replace(std::map<std::string, std::string> targets,
                                                     std::optional<std::uint64_t> since) {
    std::function<void()> changed;
    std::function<void()> replaced;
    std::uint64_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        if (since && *since != m_changes) return std::nullopt;
        m_targets = std::move(targets);
        ++m_writes;
        count = ++m_changes;
        changed = m_changed;
        replaced = std::exchange(m_replaced, {});
    }
    if (replaced) replaced();
    if (changed) changed();
    return count;
}

namespace {

Result<std::optional<std::string>> memory_content(const std::map<std::string, std::string>& targets,
                                                  const std::string& target) {
    auto it = targets.find(target);
    if (it == targets.end()) return std::nullopt;
    if (it->second.size() > k_clipboard_max_read_bytes)
        return std::unexpected(clipboard_too_large(it->second.size(), k_clipboard_max_read_bytes));
    return it->second;
}

}  // namespace

void MemoryClipboard::read_text(TextDone done) {
    Result<std::optional<std::string>> answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_held) {
            m_parked.push_back(std::make_shared<decltype(done)>(std::move(done)));
            return;
        }
        if (m_error) {
            answer = std::unexpected(*m_error);
        } else {
            answer = memory_content(m_targets, k_memory_text_target);
        }
    }
    done(std::move(answer));
}

void MemoryClipboard::write_text(std::string text, WriteDone done) {
    std::optional<Error> error;
    {
        std::lock_guard lock(m_mutex);
        error = m_error;
    }
    if (!error) replace({{k_memory_text_target, std::move(text)}});
    if (done) done(error ? Result<>(std::unexpected(*error)) : Result<>());
}

void MemoryClipboard::write_text_unless_changed(std::string text, std::uint64_t since, CountedWriteDone done) {
    std::optional<Error> error;
    {
        std::lock_guard lock(m_mutex);
        error = m_error;
    }
    Result<std::uint64_t> answer = std::unexpected(error.value_or(Error{}));
    if (!error) {
        if (auto count = replace({{k_memory_text_target, std::move(text)}}, since)) {
            answer = *count;
        } else {
            answer = fail(std::string(k_clipboard_changed), "clipboard: changed since the count given");
        }
    }
    if (done) done(std::move(answer));
}

std::optional<std::uint64_t> MemoryClipboard::change_count() const {
    std::lock_guard lock(m_mutex);
    return m_changes;
}

void MemoryClipboard::write_secret_text(std::string text, WriteDone done) {
    std::optional<Error> error;
    {
        std::lock_guard lock(m_mutex);
        error = m_error;
    }
    if (!error) replace({{k_memory_text_target, std::move(text)}, {std::string(k_clipboard_secret_hint_target), "secret"}});
    if (done) done(error ? Result<>(std::unexpected(*error)) : Result<>());
}

void MemoryClipboard::read_targets(TargetsDone done) {
    Result<std::vector<std::string>> answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_held) {
            m_parked.push_back(std::make_shared<decltype(done)>(std::move(done)));
            return;
        }
        if (m_error) {
            answer = std::unexpected(*m_error);
        } else if (m_targets.size() > k_clipboard_max_targets) {
            answer = fail("too_large", "clipboard: over " + std::to_string(k_clipboard_max_targets) + " targets");
        } else {
            std::vector<std::string> names;
            for (const auto& [name, bytes] : m_targets) names.push_back(name);
            answer = std::move(names);
        }
    }
    done(std::move(answer));
}

void MemoryClipboard::read_target(std::string target, BytesDone done) {
    Result<std::optional<std::string>> answer;
    {
        std::lock_guard lock(m_mutex);
        if (m_held) {
            m_parked.push_back(std::make_shared<decltype(done)>(std::move(done)));
            return;
        }
        if (m_error) {
            answer = std::unexpected(*m_error);
        } else {
            answer = memory_content(m_targets, target);
        }
    }
    done(std::move(answer));
}

void MemoryClipboard::write_image(std::string bytes, WriteDone done) {
    {
        std::lock_guard lock(m_mutex);
        if (m_error) {
            if (done) done(std::unexpected(*m_error));
            return;
        }
    }
    auto decoded = decode_clipboard_picture(bytes);
    if (!decoded) {
        if (done) done(std::unexpected(decoded.error()));
        return;
    }
    g_object_unref(decoded->pixbuf);
    replace({{"image/png", std::move(decoded->png)}});
    if (done) done({});
}

void MemoryClipboard::write_files(std::vector<std::string> paths, WriteDone done) {
    std::string list;
    for (const auto& p : paths) list += "file://" + p + "\r\n";
    replace({{"text/uri-list", std::move(list)}});
    if (done) done({});
}

void MemoryClipboard::write_files_tied(std::vector<std::string> paths, WriteDone done, std::function<void()> replaced) {
    Result<> written;
    write_files(std::move(paths), [&written](Result<> r) { written = std::move(r); });
    if (written) {
        std::lock_guard lock(m_mutex);
        m_replaced = std::move(replaced);
    }
    if (done) done(std::move(written));
}

void MemoryClipboard::on_owner_change(std::function<void()> changed) {
    std::lock_guard lock(m_mutex);
    m_changed = std::move(changed);
}

std::optional<std::string> MemoryClipboard::text() const {
    std::lock_guard lock(m_mutex);
    auto it = m_targets.find(k_memory_text_target);
    return it == m_targets.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void MemoryClipboard::set_text(std::optional<std::string> text) {
    if (text) {
        replace({{k_memory_text_target, std::move(*text)}});
    } else {
        replace({});
    }
}

void MemoryClipboard::set_targets(std::map<std::string, std::string> targets) { replace(std::move(targets)); }

std::map<std::string, std::string> MemoryClipboard::targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void MemoryClipboard::fail_with(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

void MemoryClipboard::hold_answers(bool held) {
    std::vector<std::shared_ptr<void>> parked;
    {
        std::lock_guard lock(m_mutex);
        m_held = held;
        if (!held) parked = std::move(m_parked);
    }
}

int MemoryClipboard::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

}  // namespace velorn::platform
