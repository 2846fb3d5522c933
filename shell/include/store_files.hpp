#pragma once
// Key-value store files: one JSON object per file, kept in memory and saved a short while after a
// change. Values travel as JSON text. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class Store;

class StoreFiles {
  public:
    // Writes a whole file; the application gives its atomic writer.
    using WriteFile = std::function<ShellResult<>(const std::string& path, const std::string& bytes)>;

    StoreFiles(std::string dir, WriteFile write);
    StoreFiles(const StoreFiles&) = delete;
    StoreFiles& operator=(const StoreFiles&) = delete;
    // Saves what is pending, then stops the saver.
    ~StoreFiles();

    // Opens "<dir>/<name>", loading it once; later opens of the name get the same store. Fails when the
    // file exists but is not a JSON object. Changes are saved `autosave` after the last one.
    ShellResult<std::shared_ptr<Store>> open(const std::string& name, std::chrono::milliseconds autosave);
    // Saves every store with unsaved changes now.
    void flush();

  private:
    friend class Store;
    void schedule(const std::string& name, std::chrono::steady_clock::time_point when);
    void saver();

    const std::string m_dir;
    const WriteFile m_write;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::map<std::string, std::shared_ptr<Store>> m_stores;
    std::map<std::string, std::chrono::steady_clock::time_point> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

class Store {
  public:
    std::optional<std::string> get(const std::string& key) const;  // JSON text
    // `json` must be valid JSON text.
    ShellResult<> set(const std::string& key, const std::string& json);
    void remove(const std::string& key);
    std::string path() const { return m_path; }
    ShellResult<> save();

    Store(StoreFiles& owner, std::string name, std::string path, std::chrono::milliseconds autosave);
    ~Store();

  private:
    friend class StoreFiles;
    struct Data;
    void changed();

    StoreFiles& m_owner;
    const std::string m_name;
    const std::string m_path;
    const std::chrono::milliseconds m_autosave;
    std::unique_ptr<Data> m;
};

}  // namespace velorn::shell
