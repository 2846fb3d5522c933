#include "app/src/secure/area/names_commands.hpp"

#include <nlohmann/json.hpp>


#include "app/src/lib/command_register.hpp"
#include "app/src/secure/area/access.hpp"
#include "core/src/secure/area/names.hpp"

namespace velorn::app::secure::area {

namespace {

namespace cs = core::secure::area;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<cs::SecureState>;

// The `items` argument: an array of {name, kind, oid?}; a missing or mistyped key, or a key given twice,
// refuses the whole list.
struct NameItems {
    std::vector<cs::NameIn> items;

    static std::expected<NameItems, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(lib::type_mismatch_text(v, "a sequence"));
        NameItems out;
        for (const auto& item : v) {
            if (!item.is_object()) return std::unexpected(lib::type_mismatch_text(item, "struct NameIn"));
            cs::NameIn in;
            auto name = item.find("name");
            auto kind = item.find("kind");
            if (name == item.end()) return std::unexpected(std::string("missing field `name`"));
            if (kind == item.end()) return std::unexpected(std::string("missing field `kind`"));
            if (!name->is_string()) return std::unexpected(lib::type_mismatch_text(*name, "a string"));
            if (!kind->is_string()) return std::unexpected(lib::type_mismatch_text(*kind, "a string"));
            in.name = name->get<std::string>();
            in.kind = kind->get<std::string>();
            if (auto oid = item.find("oid"); oid != item.end() && !oid->is_null()) {
                if (!oid->is_string()) return std::unexpected(lib::type_mismatch_text(*oid, "a string"));
                in.oid = oid->get<std::string>();
            }
            out.items.push_back(std::move(in));
        }
        return out;
    }
};

CommandResult names_encrypt(CommandContext&, State st, NameItems items) {
    const cs::Key32 master = VL_TRY(st->master_key());
    auto texts = VL_TRY(cs::encrypt_names(master, items.items));
    return lib::Reply(lib::ReplyJson(texts));
}

// The opened names go by the road that overwrites them once sent, as every other opened text does.
CommandResult names_decrypt(CommandContext&, State st, NameItems items) {
    const cs::Key32 master = VL_TRY(st->master_key());
    auto names = cs::decrypt_names(master, items.items);
    WipedOrderedJson out = WipedOrderedJson::array();
    for (auto& name : names) {
        out.push_back(name ? WipedOrderedJson(WipedString(std::string_view(*name))) : WipedOrderedJson(nullptr));
        if (name) cs::wipe_string(*name);
    }
    return lib::Reply::secret(out);
}

}  // namespace

void register_names_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_sync(t, "secure_names_encrypt", names_encrypt, state, arg<NameItems>("items"));
    lib::add_sync(t, "secure_names_decrypt", names_decrypt, state, arg<NameItems>("items"));
}

}  // namespace velorn::app::secure::area
