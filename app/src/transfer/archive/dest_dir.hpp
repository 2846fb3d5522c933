#pragma once
// Writing below a destination folder without ever leaving it: every folder on the way is opened
// relative to its parent and never through a symbolic link, and files are only ever created new.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::app::transfer::archive {

using core::fs::UniqueFd;

class DestDir {
public:
    // Opens the folder at the absolute path `dest` (canonical: no component a symbolic link), each
    // component from the root relative to its parent and never through a link, so a folder swapped
    // for a link after the path was checked fails (ELOOP). With `create`, missing folders are made.
    static Result<DestDir> open(const std::filesystem::path& dest, bool create = false);

    // Opens the folder `parts` names below the destination, creating missing folders. A component
    // that exists as anything but a real folder (a symbolic link included) fails with its OS error.
    // `made` is told of each folder it creates; its failure ends the walk with that error.
    Result<UniqueFd> make_dirs(std::span<const std::string> parts,
                               const std::function<Result<>()>& made = {}) const;

    // Whether anything exists at `name` in the folder `dir`, without following a link.
    static bool exists_at(int dir, const std::string& name);

    // Creates a new file `name` in `dir`; an existing entry of any kind fails with EEXIST.
    static Result<UniqueFd> create_new(int dir, const std::string& name, bool executable);

    // Moves the file `from` of `dir` to `to` in the same folder only while nothing exists at `to`;
    // false (nothing moved) when something does.
    static Result<bool> move_new(int dir, const std::string& from, const std::string& to);

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

private:
    DestDir(std::filesystem::path path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::filesystem::path m_path;
    UniqueFd m_fd;
};

}  // namespace velorn::app::transfer::archive
