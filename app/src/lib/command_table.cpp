#include "app/src/lib/command_table.hpp"

#include <algorithm>
#include <string>

#include "app/src/lib/command_catalog.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::lib {

void CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler, std::vector<ArgSpec> args) {
    const auto catalog = command_catalog();
    auto it =
        std::find_if(catalog.begin(), catalog.end(), [&](const CatalogEntry& e) { return e.name == name; });
    if (it == catalog.end()) fatal("command not in the catalogue: " + std::string(name));
    const bool sync = mode != CommandMode::Async;
    if (sync != (it->mode == CatalogMode::Sync))
        fatal("command registered with the wrong mode: " + std::string(name));
    if (find(name)) fatal("command registered twice: " + std::string(name));
    m_entries.push_back(CommandEntry{it->name, mode, std::move(handler), std::move(args)});
    auto& bucket = m_by_length[name.size()];
    bucket.push_back(m_entries.size() - 1);
    std::sort(bucket.begin(), bucket.end(),
              [this](std::size_t a, std::size_t b) { return m_entries[a].name < m_entries[b].name; });
}

const CommandEntry* CommandTable::find(std::string_view name) const noexcept {
    if (name.size() < k_min_name || name.size() > k_max_name) return nullptr;
    const auto& bucket = m_by_length[name.size()];
    auto it = std::lower_bound(bucket.begin(), bucket.end(), name,
                               [this](std::size_t i, std::string_view n) { return m_entries[i].name < n; });
    if (it == bucket.end() || m_entries[*it].name != name) return nullptr;
    return &m_entries[*it];
}

std::vector<std::string_view> CommandTable::names() const {
    std::vector<std::string_view> out;
    for (const auto& e : m_entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velorn::app::lib
