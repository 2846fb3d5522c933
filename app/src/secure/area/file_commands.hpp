#pragma once
// Stored Secure Area files: secure_fetch, secure_download, secure_reencrypt_remote, secure_move_out,
// and the proxy to the Secure Area API, secure_api.

#include <filesystem>

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_file_commands(lib::CommandTable& table);

enum class TempSweep {
    // What an earlier run left in "<cache>/secure" and "<cache>/uploads", keeping the files that
    // resumable uploads still send and their records. Files changed at or after `run_start` belong
    // to this run (a staging file opened while the sweep is under way) and stay.
    EarlierRun,
    // At sign-out: every regular file directly in the uploads folder (staging copies and records)
    // and the encrypted upload copies of the secure folder; `run_start` is not looked at. A kept
    // user file, which lies elsewhere, stays.
    SignOut,
};

// Wipes (zeros, then deletes) what `mode` takes. Never fails.
void secure_temp_sweep(const std::filesystem::path& cache_dir, std::filesystem::file_time_type run_start,
                       TempSweep mode = TempSweep::EarlierRun);

}  // namespace velorn::app::secure::area
