#include "app/src/programs/installed/installed_list.hpp"

#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::programs::installed {
namespace {

inline constexpr log::Target k_log{"app::programs::list"};

Result<std::map<std::string, std::string>> read_open_allowed(const TreeNode& n, std::string_view text) {
    if (n.kind != TreeNode::Kind::Object)
        return fail("invalid_record", tree_error_text(text, n.end, "invalid type: expected a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : n.members) {
        if (v.kind != TreeNode::Kind::String)
            return fail("invalid_record", tree_error_text(text, v.end, "invalid type: expected a string"));
        out.insert_or_assign(k, v.text);
    }
    return out;
}

}  // namespace

Result<Store> store_parse(std::string_view text) {
    auto tree = VL_TRY(read_record_tree(text));
    const TreeNode* programs = nullptr;
    const TreeNode* allowed = nullptr;
    if (tree.kind == TreeNode::Kind::Array) {
        if (tree.items.empty()) return Store{};
        if (tree.items.size() != 2)
            return fail("invalid_record", tree_error_text(text, tree.end, "invalid length, expected 2 elements"));
        programs = &tree.items[0];
        allowed = &tree.items[1];
    } else if (tree.kind == TreeNode::Kind::Object) {
        for (const auto& [k, v] : tree.members) {
            const TreeNode** slot = k == "programs" ? &programs : k == "openAllowed" ? &allowed : nullptr;
            if (!slot) continue;
            if (*slot) return fail("invalid_record", tree_error_text(text, v.end, "duplicate field `" + k + "`"));
            *slot = &v;
        }
    } else {
        return fail("invalid_record", tree_error_text(text, tree.end, "invalid type: expected struct Store"));
    }
    Store store;
    if (programs) store.programs = VL_TRY(program_record_read(*programs, text));
    if (allowed) store.openAllowed = VL_TRY(read_open_allowed(*allowed, text));
    return store;
}

std::string store_text(const Store& store) {
    nlohmann::ordered_json top;
    top["programs"] = program_record_write(store.programs);
    auto allowed = nlohmann::ordered_json::object();
    for (const auto& [k, v] : store.openAllowed) allowed[k] = v;
    top["openAllowed"] = std::move(allowed);
    return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

InstalledList::InstalledList(std::filesystem::path programs_dir) : m_dir(std::move(programs_dir)) {}

LoadedStore InstalledList::load_locked() {
    LoadedStore out;
    m_unreadable = false;
    auto text = core::fs::read_state_file(file());
    if (!text) {
        if (text.error().code == "not_found") return out;
        m_unreadable = true;
        out.failure = text.error();
        k_log.warn("programs: installed.json okunamadı: {}", text.error().text());
        return out;
    }
    auto store = store_parse(*text);
    if (store) {
        out.store = std::move(*store);
        return out;
    }
    out.failure = store.error();
    auto moved = core::fs::move_aside_corrupt(file());
    if (moved) {
        out.moved = *moved;
        k_log.warn("programs: installed.json okunamadı ({}); {} olarak ayrıldı", store.error().text(),
                  moved->string());
    } else {
        m_unreadable = true;
        k_log.warn("programs: installed.json okunamadı ve ayrılamadı: {}", moved.error().text());
    }
    return out;
}

Result<> InstalledList::save_locked(const Store& store) {
    if (m_unreadable) return fail("list_unreadable", file().string());
    return core::fs::write_state_file(file(), store_text(store));
}

std::optional<Installed> InstalledList::get(const std::string& id) {
    auto held = lock();
    auto loaded = load_locked();
    auto it = loaded.store.programs.find(id);
    if (it == loaded.store.programs.end()) return std::nullopt;
    return it->second;
}

Result<std::vector<Installed>> InstalledList::snapshot() {
    auto held = lock();
    auto loaded = load_locked();
    if (loaded.failure) return fail(*loaded.failure);
    std::vector<Installed> out;
    for (auto& [id, r] : loaded.store.programs) out.push_back(std::move(r));
    return out;
}

}  // namespace velorn::app::programs::installed
