#pragma once
// Dialogs answered from a script the test queues, with a record of what was asked. Answers on the
// caller's thread before the call returns.

#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/include/dialogs.hpp"

namespace velorn::platform {

class ScriptedDialogs final : public Dialogs {
public:
    using Asked = std::variant<FolderRequest, FilesRequest, SaveRequest, MessageRequest>;

    // Queue the answer to the next question of that kind (none: the user cancels). A question with no
    // answer queued gets the error "unavailable", so a test that forgot one fails visibly.
    void answer_folder(Result<std::optional<std::filesystem::path>> answer);
    void answer_files(Result<std::optional<std::vector<std::filesystem::path>>> answer);
    void answer_save(Result<std::optional<std::filesystem::path>> answer);
    void answer_message(Result<MessageAnswer> answer);

    // Every question asked, in order.
    std::vector<Asked> asked() const;

    void pick_folder(FolderRequest request, FolderDone done) override;
    void pick_files(FilesRequest request, FilesDone done) override;
    void save_file(SaveRequest request, SaveDone done) override;
    void message(MessageRequest request, MessageDone done) override;

private:
    template <class T>
    Result<T> next(std::deque<Result<T>>& queue, Asked asked);

    mutable std::mutex m_mutex;  // guards everything below
    std::vector<Asked> m_asked;
    std::deque<Result<std::optional<std::filesystem::path>>> m_folders;
    std::deque<Result<std::optional<std::vector<std::filesystem::path>>>> m_files;
    std::deque<Result<std::optional<std::filesystem::path>>> m_saves;
    std::deque<Result<MessageAnswer>> m_messages;
};

}  // namespace velorn::platform
