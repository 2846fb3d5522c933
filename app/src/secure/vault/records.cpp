#include "app/src/secure/vault/records.hpp"

#include <algorithm>
#include <set>

#include "core/src/fs/state_file.hpp"
#include "core/src/secure/vault/vault_envelope.hpp"

namespace velorn::app::secure::vault {
namespace {

using J = nlohmann::ordered_json;

bool name_valid(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::unexpected<Error> bad(std::string what) { return fail("bad_record", std::move(what)); }

// The text member `key` of `v`, at most `max` bytes.
Result<std::string> text_of(const nlohmann::json& v, const char* key, std::size_t max) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return bad(std::string(key) + " is not text");
    auto s = it->get<std::string>();
    if (s.size() > max) return bad(std::string(key) + " is too long");
    return s;
}

// The records written whole, never past what the next read takes.
Result<> write_records(const std::filesystem::path& file, const J& records) {
    const std::string text = records.dump(2, ' ', false, J::error_handler_t::replace);
    if (text.size() > k_max_records_file_bytes) return fail("too_large", "kasa kayıtları çok büyük");
    return core::fs::core_write_file_atomic(file, text, core::fs::FileMode::Private);
}

}  // namespace

Result<J> vault_record_of(const nlohmann::json& value) {
    if (!value.is_object()) return bad("not an object");
    auto name = text_of(value, "name", 64);
    if (!name) return fail(name.error());
    if (!name_valid(*name)) return bad("name");
    auto label = text_of(value, "label", k_max_label_bytes);
    if (!label) return fail(label.error());
    const auto kdf = value.find("kdf");
    if (kdf == value.end()) return bad("kdf is missing");
    if (auto envelope = core::secure::vault::read_vault_envelope(*kdf); !envelope) return bad("kdf: " + envelope.error().text());
    auto ciphertext = text_of(value, "ciphertext", k_max_sealed_bytes);
    if (!ciphertext) return fail(ciphertext.error());
    const auto secrets = value.find("secrets");
    if (secrets == value.end() || !secrets->is_array()) return bad("secrets is not a list");
    if (secrets->size() > k_max_vault_secrets) return bad("too many secrets");
    J out = J::object();
    out["name"] = *name;
    out["label"] = *label;
    out["kdf"] = J::parse(kdf->dump());
    out["ciphertext"] = *ciphertext;
    out["secrets"] = J::array();
    std::set<std::string> ids;
    for (const auto& s : *secrets) {
        if (!s.is_object()) return bad("a secret is not an object");
        auto id = text_of(s, "id", 100);
        if (!id) return fail(id.error());
        if (id->empty() || !ids.insert(*id).second) return bad("secret id " + *id);
        auto slabel = text_of(s, "label", k_max_label_bytes);
        if (!slabel) return fail(slabel.error());
        auto sealed = text_of(s, "sealed", k_max_sealed_bytes);
        if (!sealed) return fail(sealed.error());
        out["secrets"].push_back(J{{"id", *id}, {"label", *slabel}, {"sealed", *sealed}});
    }
    return out;
}

Result<J> VaultRecords::load() {
    // Read no further than the file may hold: a huge file in its place would be taken into memory whole.
    auto loaded = core::fs::load_json_state(m_file, DuplicateKeys::Refuse, k_max_records_file_bytes);
    if (!loaded) return fail(loaded.error());
    if (loaded->state != core::fs::LoadState::Loaded) return J::array();
    J records = J::array();
    bool whole = loaded->value.is_array();
    if (whole) {
        for (const auto& r : loaded->value) {
            auto kept = vault_record_of(r);
            if (!kept) {
                whole = false;
                break;
            }
            records.push_back(std::move(*kept));
        }
    }
    if (!whole) {
        // Kept aside, never written over: what it held may still be read by hand.
        if (auto moved = core::fs::move_aside_corrupt(m_file); !moved) return fail(moved.error());
        return J::array();
    }
    return records;
}

Result<J> VaultRecords::list() {
    std::lock_guard lock(m_mutex);
    return load();
}

Result<> VaultRecords::put(const nlohmann::json& record) {
    auto kept = vault_record_of(record);
    if (!kept) return fail(kept.error());
    std::lock_guard lock(m_mutex);
    auto records = load();
    if (!records) return fail(records.error());
    bool replaced = false;
    for (auto& r : *records) {
        if (r["name"] == (*kept)["name"]) {
            r = *kept;
            replaced = true;
        }
    }
    if (!replaced) records->push_back(std::move(*kept));
    return write_records(m_file, *records);
}

Result<> VaultRecords::remove(const std::string& name) {
    std::lock_guard lock(m_mutex);
    auto records = load();
    if (!records) return fail(records.error());
    const auto before = records->size();
    records->erase(std::remove_if(records->begin(), records->end(), [&](const J& r) { return r["name"] == name; }),
                   records->end());
    if (records->size() == before) return {};
    return write_records(m_file, *records);
}

}  // namespace velorn::app::secure::vault
