#include "core/src/link/chan/fs/request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/link/chan/fs/transfers.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"

namespace velorn::core::link::chan::fs {

FsResult<std::string> req_str_field(const nlohmann::json& req, std::string_view key) {
    if (req.is_object()) {
        if (auto it = req.find(key); it != req.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(fmt::format("bad_request:{}", key));
}

namespace {

std::uint32_t cursor_of(const nlohmann::json& req) {
    if (!req.is_object()) return 0;
    const auto it = req.find("cursor");
    if (it == req.end() || !it->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

bool on_of(const nlohmann::json& req) {
    if (!req.is_object()) return true;
    const auto it = req.find("on");
    return it == req.end() || !it->is_boolean() || it->get<bool>();
}

FsResult<nlohmann::ordered_json> simple(FsClient& client, FsRecord record, std::uint32_t id) {
    auto answer = client.request(record, id);
    if (!answer) return std::unexpected(answer.error());
    return nullptr;
}

}  // namespace

FsResult<nlohmann::ordered_json> fs_request(std::int64_t device_id, const nlohmann::json& req,
                                            std::optional<std::filesystem::path> download_dir,
                                            std::optional<std::vector<std::filesystem::path>> local_files,
                                            const RiskyPrompt& risky_prompt) {
    auto op = req_str_field(req, "op");
    if (!op) return std::unexpected(op.error());
    if (*op == "close") {
        fs_client_close(device_id);
        return nullptr;
    }
    if (*op == "cancel") {
        const auto it = req.find("xfer");
        if (it == req.end() || !it->is_number_integer() || (it->is_number_integer() && it->get<std::int64_t>() < 0 &&
                                                             !it->is_number_unsigned()))
            return std::unexpected("bad_request:xfer");
        fs_transfer_cancel(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
        return nullptr;
    }
    auto opened = fs_channel_open(device_id);
    if (!opened) return std::unexpected(opened.error());
    auto& client = **opened;
    auto drive = req_str_field(req, "drive");
    if (!drive) return std::unexpected(drive.error());
    const auto id = client.next_request_id();

    if (*op == "list") {
        auto path = req_str_field(req, "path");
        if (!path) return std::unexpected(path.error());
        auto answer = client.list(*drive, *path, cursor_of(req));
        if (!answer) return std::unexpected(answer.error());
        const auto* entries = std::get_if<EntriesAns>(&*answer);
        if (!entries) return std::unexpected("fs_io");
        auto list = nlohmann::ordered_json::array();
        for (const auto& e : entries->entries) list.push_back(fs_entry_json(e));
        return nlohmann::ordered_json{{"entries", std::move(list)}, {"next", entries->next}};
    }
    if (*op == "stat") {
        auto path = req_str_field(req, "path");
        if (!path) return std::unexpected(path.error());
        auto entry = client.stat(*drive, *path);
        if (!entry) return std::unexpected(entry.error());
        return fs_entry_json(*entry);
    }
    if (*op == "mkdir" || *op == "delete") {
        auto path = req_str_field(req, "path");
        if (!path) return std::unexpected(path.error());
        if (*op == "mkdir") return simple(client, MkdirReq{id, *drive, *path}, id);
        return simple(client, DeleteReq{id, *drive, *path}, id);
    }
    if (*op == "rename") {
        auto from = req_str_field(req, "from");
        if (!from) return std::unexpected(from.error());
        auto to = req_str_field(req, "to");
        if (!to) return std::unexpected(to.error());
        return simple(client, RenameReq{id, *drive, *from, *to}, id);
    }
    if (*op == "watch") {
        auto path = req_str_field(req, "path");
        if (!path) return std::unexpected(path.error());
        return simple(client, WatchReq{id, *drive, *path, on_of(req)}, id);
    }
    if (*op == "eject") return simple(client, EjectReq{id, *drive}, id);
    if (*op == "upload") {
        auto dir = req_str_field(req, "dir");
        if (!dir) return std::unexpected(dir.error());
        auto ids = fs_upload_start(*opened, *drive, *dir, local_files.value_or(std::vector<std::filesystem::path>{}));
        return nlohmann::ordered_json{{"xfers", ids}};
    }
    if (*op == "download") {
        auto path = req_str_field(req, "path");
        if (!path) return std::unexpected(path.error());
        auto entry = client.stat(*drive, *path);
        if (!entry) return std::unexpected(entry.error());
        if (entry->dir) return std::unexpected("fs_is_dir");
        auto name = safe_leaf_name(entry->name);
        std::filesystem::path dest;
        if (is_risky_extension(clean_name_chars(name))) {
            auto chosen = risky_prompt ? risky_prompt(name) : std::nullopt;
            if (!chosen) return std::unexpected("cancelled");
            dest = *chosen;
        } else {
            if (!download_dir) return std::unexpected("no_download_dir");
            auto free = unique_dest_path(*download_dir, name);
            if (!free) return std::unexpected("local_write");
            dest = *free;
        }
        return nlohmann::ordered_json{
            {"xfer", fs_transfer_start(*opened, *drive, *path, *entry, name, dest)}};
    }
    return std::unexpected("bad_request:op");
}

}  // namespace velorn::core::link::chan::fs
