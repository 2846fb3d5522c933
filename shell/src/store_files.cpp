#include "shell/include/store_files.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "platform/thread_stack/signal_stack.hpp"
#include "shell/src/bounded_file.hpp"

namespace velorn::shell {
namespace {

// Copying, writing out or comparing a value recurses once a level: a file or value nested this
// deep reads as not JSON instead of overflowing the stack later.
constexpr int k_max_depth = 512;

// The most a store's file is read to and written to: a page's settings are some KiB; a file past it was
// made so from outside and is read no further.
constexpr std::size_t k_max_store_bytes = std::size_t{16} << 20;

nlohmann::json parse_bounded(const std::string& text) {
    bool too_deep = false;
    auto value = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth <= k_max_depth) return true;
            too_deep = true;
            return false;
        },
        false);
    return too_deep ? nlohmann::json(nlohmann::json::value_t::discarded) : value;
}

}  // namespace

struct Store::Data {
    mutable std::mutex mutex;  // guards `values`
    nlohmann::json values = nlohmann::json::object();
};

StoreFiles::StoreFiles(std::string dir, WriteFile write) : m_dir(std::move(dir)), m_write(std::move(write)) {
    m_thread = std::thread(platform::with_signal_stack([this] {
        pthread_setname_np(pthread_self(), "velorn-store");
        saver();
    }));
}

StoreFiles::~StoreFiles() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    flush();
}

ShellResult<std::shared_ptr<Store>> StoreFiles::open(const std::string& name,
                                                     std::chrono::milliseconds autosave) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_stores.find(name); it != m_stores.end()) return it->second;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::unexpected("not a store name: " + name);
    }
    auto store = std::make_shared<Store>(*this, name, m_dir + "/" + name, autosave);
    std::string text;
    const auto read = read_bounded_file(store->path(), k_max_store_bytes, text);
    if (read == BoundedRead::TooLarge) return std::unexpected("too_large: " + store->path());
    if (read == BoundedRead::Failed) return std::unexpected("not readable: " + store->path());
    if (read == BoundedRead::Read) {
        auto parsed = parse_bounded(text);
        if (parsed.is_discarded() || !parsed.is_object())
            return std::unexpected("not a JSON object: " + store->path());
        store->m->values = std::move(parsed);
    }
    m_stores.emplace(name, store);
    return store;
}

void StoreFiles::flush() {
    std::vector<std::shared_ptr<Store>> due;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, when] : m_due) {
            if (auto it = m_stores.find(name); it != m_stores.end()) due.push_back(it->second);
        }
        m_due.clear();
    }
    for (auto& s : due) (void)s->save();
}

void StoreFiles::schedule(const std::string& name, std::chrono::steady_clock::time_point when) {
    {
        std::lock_guard lock(m_mutex);
        m_due[name] = when;
    }
    m_wake.notify_all();
}

void StoreFiles::saver() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_due.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto next = m_due.begin();
        for (auto it = m_due.begin(); it != m_due.end(); ++it) {
            if (it->second < next->second) next = it;
        }
        if (std::chrono::steady_clock::now() < next->second) {
            m_wake.wait_until(lock, next->second);
            continue;
        }
        auto store = m_stores.at(next->first);
        m_due.erase(next);
        lock.unlock();
        (void)store->save();
        lock.lock();
    }
}

Store::Store(StoreFiles& owner, std::string name, std::string path, std::chrono::milliseconds autosave)
    : m_owner(owner),
      m_name(std::move(name)),
      m_path(std::move(path)),
      m_autosave(autosave),
      m(std::make_unique<Data>()) {}

Store::~Store() = default;

std::optional<std::string> Store::get(const std::string& key) const {
    std::lock_guard lock(m->mutex);
    auto it = m->values.find(key);
    if (it == m->values.end()) return std::nullopt;
    return it->dump();
}

ShellResult<> Store::set(const std::string& key, const std::string& json) {
    auto value = parse_bounded(json);
    if (value.is_discarded()) return std::unexpected("not JSON: " + json);
    {
        std::lock_guard lock(m->mutex);
        m->values[key] = std::move(value);
    }
    changed();
    return {};
}

void Store::remove(const std::string& key) {
    {
        std::lock_guard lock(m->mutex);
        m->values.erase(key);
    }
    changed();
}

void Store::changed() { m_owner.schedule(m_name, std::chrono::steady_clock::now() + m_autosave); }

ShellResult<> Store::save() {
    std::string text;
    {
        std::lock_guard lock(m->mutex);
        text = m->values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (text.size() > k_max_store_bytes) return std::unexpected("too_large: " + m_path);
    return m_owner.m_write(m_path, text);
}

}  // namespace velorn::shell
