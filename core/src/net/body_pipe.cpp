#include "core/src/net/body_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace velorn::core::net {

std::optional<std::string> AnswerHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

void BodyPipe::wake_locked(std::unique_lock<std::mutex>& lock) {
    if (!m_paused || !m_waker) return;
    m_paused = false;
    auto waker = m_waker;
    lock.unlock();
    waker();
    lock.lock();
}

bool BodyPipe::write(std::string chunk) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_finished || m_body.size() < k_body_chunks; });
    if (m_finished || m_body_closed) return false;
    if (chunk.empty()) return true;
    m_body.push_back(std::move(chunk));
    wake_locked(lock);
    return true;
}

void BodyPipe::close_body() {
    std::unique_lock lock(m_mutex);
    m_body_closed = true;
    wake_locked(lock);
}

Result<AnswerHead> BodyPipe::head_locked() const {
    if (m_head) return *m_head;
    return fail(m_failure.value_or(Error{"net:other", "the exchange ended without an answer", {}, 0}));
}

Result<AnswerHead> BodyPipe::wait_head() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_head.has_value() || m_finished; });
    return head_locked();
}

std::optional<Result<AnswerHead>> BodyPipe::try_head() {
    std::lock_guard lock(m_mutex);
    if (!m_head && !m_finished) return std::nullopt;
    return head_locked();
}

Result<std::optional<std::string>> BodyPipe::next_chunk() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_answer.empty() || m_finished; });
    return chunk_locked(lock);
}

std::optional<Result<std::optional<std::string>>> BodyPipe::try_next_chunk() {
    std::unique_lock lock(m_mutex);
    if (m_answer.empty() && !m_finished) return std::nullopt;
    return chunk_locked(lock);
}

void BodyPipe::set_on_answer(std::function<void()> on_answer) {
    std::lock_guard lock(m_mutex);
    m_on_answer = std::move(on_answer);
}

void BodyPipe::answer_changed() {
    std::function<void()> notify;
    {
        std::lock_guard lock(m_mutex);
        notify = m_on_answer;
    }
    if (notify) notify();
}

Result<std::optional<std::string>> BodyPipe::chunk_locked(std::unique_lock<std::mutex>& lock) {
    if (!m_answer.empty()) {
        std::string out = std::move(m_answer.front());
        m_answer.pop_front();
        m_answer_bytes -= out.size();
        m_changed.notify_all();
        wake_locked(lock);
        return out;
    }
    if (m_failure) return fail(*m_failure);
    return std::optional<std::string>{};
}

std::size_t BodyPipe::pull_body(char* out, std::size_t len, bool& pause) {
    std::lock_guard lock(m_mutex);
    pause = false;
    std::size_t done = 0;
    while (done < len && !m_body.empty()) {
        const std::string& front = m_body.front();
        const std::size_t n = std::min(len - done, front.size() - m_body_offset);
        std::memcpy(out + done, front.data() + m_body_offset, n);
        done += n;
        m_body_offset += n;
        if (m_body_offset == front.size()) {
            m_body.pop_front();
            m_body_offset = 0;
        }
    }
    if (done > 0) m_changed.notify_all();
    if (done == 0 && !m_body_closed) {
        pause = true;
        m_paused = true;
    }
    return done;
}

bool BodyPipe::push_answer(std::string_view data) {
    {
        std::lock_guard lock(m_mutex);
        if (m_answer_bytes >= k_answer_bytes) {
            m_paused = true;
            return false;
        }
        m_answer.emplace_back(data);
        m_answer_bytes += data.size();
        m_changed.notify_all();
    }
    answer_changed();
    return true;
}

void BodyPipe::set_head(long status, Headers headers) {
    {
        std::lock_guard lock(m_mutex);
        m_head = AnswerHead{status, std::move(headers)};
        m_changed.notify_all();
    }
    answer_changed();
}

void BodyPipe::finish(std::optional<Error> failure) {
    {
        std::lock_guard lock(m_mutex);
        if (m_finished) return;
        m_finished = true;
        m_failure = std::move(failure);
        m_waker = nullptr;
        m_changed.notify_all();
    }
    answer_changed();
}

bool BodyPipe::paused() {
    std::lock_guard lock(m_mutex);
    return m_paused;
}

void BodyPipe::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    if (!m_finished) m_waker = std::move(waker);
}

}  // namespace velorn::core::net
