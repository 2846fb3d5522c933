#include "platform/fake/scripted_dialogs.hpp"

namespace velorn::platform {

void ScriptedDialogs::answer_folder(Result<std::optional<std::filesystem::path>> answer) {
    std::lock_guard lock(m_mutex);
    m_folders.push_back(std::move(answer));
}

void ScriptedDialogs::answer_files(Result<std::optional<std::vector<std::filesystem::path>>> answer) {
    std::lock_guard lock(m_mutex);
    m_files.push_back(std::move(answer));
}

void ScriptedDialogs::answer_save(Result<std::optional<std::filesystem::path>> answer) {
    std::lock_guard lock(m_mutex);
    m_saves.push_back(std::move(answer));
}

void ScriptedDialogs::answer_message(Result<MessageAnswer> answer) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Asked> ScriptedDialogs::asked() const {
    std::lock_guard lock(m_mutex);
    return m_asked;
}

template <class T>
Result<T> ScriptedDialogs::next(std::deque<Result<T>>& queue, Asked asked) {
    std::lock_guard lock(m_mutex);
    m_asked.push_back(std::move(asked));
    if (queue.empty()) return fail("unavailable", "dialogs: no scripted answer");
    Result<T> answer = std::move(queue.front());
    queue.pop_front();
    return answer;
}

void ScriptedDialogs::pick_folder(FolderRequest request, FolderDone done) {
    done(next(m_folders, std::move(request)));
}

void ScriptedDialogs::pick_files(FilesRequest request, FilesDone done) {
    done(next(m_files, std::move(request)));
}

void ScriptedDialogs::save_file(SaveRequest request, SaveDone done) {
    done(next(m_saves, std::move(request)));
}

void ScriptedDialogs::message(MessageRequest request, MessageDone done) {
    done(next(m_messages, std::move(request)));
}

}  // namespace velorn::platform
