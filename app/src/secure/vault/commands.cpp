#include "app/src/secure/vault/commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/confirm/secure_confirm.hpp"
#include "app/src/secure/vault/records.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/text.hpp"
#include "core/src/secure/vault/vault_state.hpp"

namespace velorn::app::secure::vault {
namespace {

using core::secret_store::SecretText;
using core::secret_store::wipe_string;
using core::secure::vault::VaultEnvelope;
using core::secure::vault::VaultState;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

// The `kdf` argument: an envelope object (or the array of its eight values).
struct KdfArg {
    VaultEnvelope envelope;
    static std::expected<KdfArg, std::string> from_arg(const nlohmann::json& v) {
        auto e = core::secure::vault::read_vault_envelope(v);
        if (!e) return std::unexpected(e.error().text());
        return KdfArg{std::move(*e)};
    }
};

// Wipes a passphrase or text a command was given, whatever path it leaves by.
struct Wipe {
    std::string& s;
    ~Wipe() { wipe_string(s); }
};
struct WipeOptional {
    std::optional<std::string>& s;
    ~WipeOptional() {
        if (s) wipe_string(*s);
    }
};

// An opened text: the page gets it by the road that overwrites it once sent.
CommandResult text_reply(Result<SecretText> text) {
    if (!text) return std::unexpected(text.error());
    return Reply::secret(WipedOrderedJson(WipedString(text->view())));
}

CommandResult create(CommandContext&, std::shared_ptr<VaultState> vaults, std::string name,
                     std::string passphrase, std::string plaintext) {
    Wipe wipe_pass{passphrase}, wipe_text{plaintext};
    auto created = vaults->create_envelope(name, passphrase, plaintext);
    if (!created) return std::unexpected(created.error());
    WipedOrderedJson j;
    j["kdf"] = WipedOrderedJson(core::secure::vault::vault_envelope_to_json(created->kdf));
    j["ciphertext"] = WipedString(created->ciphertext);
    j["recoveryKey"] = WipedString(created->recovery_key.view());
    return Reply::secret(j);
}

CommandResult unlock(CommandContext&, std::shared_ptr<VaultState> vaults, std::string name, KdfArg kdf,
                     std::string ciphertext, std::optional<SecretText> passphrase_arg,
                     std::optional<SecretText> recovery_key_arg) {
    std::optional<std::string> passphrase, recovery_key;
    WipeOptional wipe_pass{passphrase}, wipe_recovery{recovery_key};
    if (passphrase_arg) passphrase.emplace(passphrase_arg->view());
    if (recovery_key_arg) recovery_key.emplace(recovery_key_arg->view());
    return text_reply(vaults->open_envelope(name, kdf.envelope, ciphertext, passphrase, recovery_key));
}

CommandResult lock(CommandContext&, std::shared_ptr<VaultState> vaults, std::optional<std::string> name) {
    vaults->forget_keys(name);
    return Reply();
}

CommandResult seal(CommandContext&, std::shared_ptr<VaultState> vaults, std::string name,
                   std::string plaintext) {
    Wipe wipe_text{plaintext};
    auto sealed = vaults->seal_text(name, plaintext);
    if (!sealed) return std::unexpected(sealed.error());
    return Reply(lib::ReplyJson(*sealed));
}

CommandResult decrypt(CommandContext&, std::shared_ptr<VaultState> vaults, std::string name,
                      std::string ciphertext) {
    return text_reply(vaults->open_text(name, ciphertext));
}

CommandResult is_unlocked(CommandContext&, std::shared_ptr<VaultState> vaults, std::string name) {
    return Reply(lib::ReplyJson(vaults->key_present(name)));
}

// The vault name as the confirmation shows it: without control characters, at most 60 characters, and
// whatever else would not show as itself (bidi controls, invisible characters) written as its code.
std::string shown_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size() && chars < 60;) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        len = std::min(len, name.size() - i);
        const bool c0 = c <= 0x1F || c == 0x7F;
        const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (!c0 && !c1) {
            out.append(name.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return dialog_text(out);
}

boost::asio::awaitable<CommandResult> rewrap(CommandContext& ctx, std::shared_ptr<VaultState> vaults,
                                             std::string name, KdfArg kdf, lib::SecretArgText passphrase) {
    // Wiped on every way out, a frame ended before it first ran included.
    auto secret = std::make_shared<SecretText>();
    secret->assign(passphrase);
    wipe_string(passphrase);
    if (char_count(secret->view()) < 8)
        co_return fail(Error::message(std::string(core::secure::vault::k_err_short_passphrase)));
    if (!vaults->key_present(name)) co_return fail(Error::message(std::string(core::secure::vault::k_err_locked)));
    // A rewrap the derivation would refuse is not asked about.
    if (auto keeps = core::secure::vault::rewrap_keeps(kdf.envelope); !keeps) co_return std::unexpected(keeps.error());
    auto approved = co_await secure::confirm::secure_confirm(ctx.app(), "vault_rewrap", shown_name(name));
    if (!approved) co_return std::unexpected(approved.error());
    auto envelope = std::make_shared<VaultEnvelope>(std::move(kdf.envelope));
    auto work = [vaults, name, envelope, secret] {
        return vaults->rewrap_key(name, *envelope, secret->view());
    };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return fail("internal", done.error().what);
    if (!*done) co_return std::unexpected(done->error());
    co_return Reply(core::secure::vault::vault_envelope_to_json(**done));
}

CommandResult records(CommandContext&, std::shared_ptr<VaultRecords> kept) {
    auto list = kept->list();
    if (!list) return std::unexpected(list.error());
    return Reply(lib::ReplyJson(std::move(*list)));
}

CommandResult record_put(CommandContext&, std::shared_ptr<VaultRecords> kept, nlohmann::json record) {
    if (auto put = kept->put(record); !put) return std::unexpected(put.error());
    return Reply();
}

CommandResult record_remove(CommandContext&, std::shared_ptr<VaultRecords> kept, std::string name) {
    if (auto removed = kept->remove(name); !removed) return std::unexpected(removed.error());
    return Reply();
}

}  // namespace

void register_vault_commands(lib::CommandTable& t) {
    using lib::arg;
    const auto vaults = lib::state<VaultState>("vault_state");
    // Argon2id (64 MiB and up): off the GTK thread.
    lib::add_blocking(t, "vault_create", create, vaults, arg<std::string>("name"),
                      lib::secret_arg("passphrase"), lib::secret_arg("plaintext"));
    lib::add_blocking(t, "vault_unlock", unlock, vaults, arg<std::string>("name"), arg<KdfArg>("kdf"),
                      arg<std::string>("ciphertext"), lib::optional_secret_arg("passphrase"),
                      lib::optional_secret_arg("recoveryKey"));
    lib::add_sync(t, "vault_lock", lock, vaults, arg<std::optional<std::string>>("name"));
    lib::add_sync(t, "vault_seal", seal, vaults, arg<std::string>("name"), lib::secret_arg("plaintext"));
    lib::add_sync(t, "vault_decrypt", decrypt, vaults, arg<std::string>("name"),
                  arg<std::string>("ciphertext"));
    lib::add_sync(t, "vault_is_unlocked", is_unlocked, vaults, arg<std::string>("name"));
    // The kept records: a state file read and replaced whole, off the GTK thread.
    const auto kept = lib::state<VaultRecords>("vault_records");
    lib::add_blocking(t, "vault_records", records, kept);
    lib::add_blocking(t, "vault_record_put", record_put, kept, arg<nlohmann::json>("record"));
    lib::add_blocking(t, "vault_record_remove", record_remove, kept, arg<std::string>("name"));
    lib::add_async(t, "vault_rewrap", rewrap, vaults, arg<std::string>("name"), arg<KdfArg>("kdf"),
                   lib::secret_arg("passphrase"));
}

}  // namespace velorn::app::secure::vault
