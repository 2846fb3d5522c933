#include "app/src/link/link_dialogs.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>

namespace velorn::app::link {

namespace {

// Waits for a dialog's one answer; none when the answer slot is dropped unanswered.
template <class T, class Ask>
std::optional<T> wait_answer(Ask ask) {
    auto slot = std::make_shared<std::promise<T>>();
    auto answer = slot->get_future();
    ask([slot](T value) { slot->set_value(std::move(value)); });
    slot.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> ask_files_to_send(platform::Dialogs& dialogs, bool folders_too) {
    using Answer = Result<std::optional<std::vector<std::filesystem::path>>>;
    auto answer = wait_answer<Answer>([&dialogs](auto done) {
        dialogs.pick_files(platform::FilesRequest{.count = platform::FileCount::Many}, std::move(done));
    });
    if (!answer || !*answer) return std::nullopt;
    std::vector<std::filesystem::path> out;
    if (!**answer) return out;
    for (const auto& p : ***answer) {
        struct stat st {};
        if (!p.is_absolute() || ::stat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) || (folders_too && S_ISDIR(st.st_mode))) out.push_back(p);
    }
    return out;
}

std::optional<std::filesystem::path> ask_risky_download_target(platform::Dialogs& dialogs, const std::string& name,
                                                               const std::optional<std::filesystem::path>& start) {
    using Answer = Result<std::optional<std::filesystem::path>>;
    platform::SaveRequest request;
    request.start_folder = start;
    request.suggested_name = name;
    auto answer = wait_answer<Answer>([&dialogs, &request](auto done) { dialogs.save_file(request, std::move(done)); });
    if (!answer || !*answer || !**answer) return std::nullopt;
    return ***answer;
}

}  // namespace velorn::app::link
