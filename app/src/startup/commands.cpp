#include "app/src/startup/commands.hpp"

#include "app/src/agent/jobs/commands.hpp"
#include "app/src/agent/hub/commands.hpp"
#include "app/src/auth_token/commands.hpp"
#include "app/src/transfer/archive/register.hpp"
#include "app/src/clipsync/commands.hpp"
#include "app/src/db/commands.hpp"
#include "app/src/transfer/download/register.hpp"
#include "app/src/ext/bridge/commands.hpp"
#include "app/src/ext/hw/hw_commands.hpp"
#include "app/src/ext/mod/commands.hpp"
#include "app/src/pdfview/pdfview.hpp"
#include "app/src/git/commands.hpp"
#include "app/src/grants/grant_commands.hpp"
#include "app/src/kvm/control_commands.hpp"
#include "app/src/kvm/kvm_commands.hpp"
#include "app/src/kvm/layout_commands.hpp"
#include "app/src/lib/app_commands.hpp"
#include "app/src/crash/commands.hpp"
#include "app/src/startup/dispatcher_commands.hpp"
#include "app/src/lib/exit_commands.hpp"
#include "app/src/lib/pip_window.hpp"
#include "app/src/self_update/self_update_commands.hpp"
#include "app/src/link/droid/commands.hpp"
#include "app/src/link/audit_commands.hpp"
#include "app/src/link/connect_commands.hpp"
#include "app/src/link/tunnel_commands.hpp"
#include "app/src/link/audio/commands.hpp"
#include "app/src/link/mic/commands.hpp"
#include "app/src/link/caps/caps_commands.hpp"
#include "app/src/link/files_commands.hpp"
#include "app/src/link/fs_commands.hpp"
#include "app/src/link/media/screen/map/map_commands.hpp"
#include "app/src/link/media/scenes/commands.hpp"
#include "app/src/link/media/view/commands.hpp"
#include "app/src/pathguard/commands.hpp"
#include "app/src/programs/installed/commands.hpp"
#include "app/src/redis/commands.hpp"
#include "app/src/programs/ui/commands.hpp"
#include "app/src/secure/area/commands.hpp"
#include "app/src/secure/qr/commands.hpp"
#include "app/src/secure/vault/commands.hpp"
#include "app/src/programs/login/commands.hpp"
#include "app/src/programs/remote/commands.hpp"
#include "app/src/share/commands.hpp"
#include "app/src/ssh/ssh_setup.hpp"
#include "app/src/sync/commands.hpp"
#include "app/src/sysdeps/commands.hpp"
#include "app/src/transfer/upload/register.hpp"
#include "app/src/voice/commands.hpp"

namespace velorn::app::startup {

using lib::CommandTable;

void register_all_commands(CommandTable& table) {
    register_dispatcher_commands(table);
    register_exit_commands(table);
    register_app_commands(table);
    crash::register_crash_commands(table);
    self_update::register_self_update_commands(table);
    register_pip_commands(table);
    pathguard::register_pathguard_commands(table);
    programs::installed::register_programs_commands(table);
    programs::ui::register_program_ui_commands(table);
    programs::remote::register_program_remote_commands(table);
    programs::login::register_program_login_commands(table);
    sysdeps::register_sysdeps_commands(table);
    transfer::upload::register_upload_commands(table);
    transfer::download::register_download_commands(table);
    transfer::archive::register_archive_commands(table);
    ext::register_ext_package_commands(table);
    ext::register_ext_bridge_commands(table);
    pdfview::register_pdfview_commands(table);
    ext::register_ext_hw_commands(table);
    grants::register_grants_commands(table);
    link::register_fs_commands(table);
    link::register_files_commands(table);
    link::register_audit_commands(table);
    auth_token::register_auth_token_commands(table);
    secure::vault::register_vault_commands(table);
    secure::qr::register_qr_commands(table);
    secure::area::register_secure_commands(table);
    sync::register_sync_commands(table);
    clipsync::register_clipsync_commands(table);
    ssh::register_ssh_commands(table);
    db::register_db_commands(table);
    redis::register_redis_commands(table);
    agent::jobs::register_agent_commands(table);
    agent::hub::register_agent_hub_commands(table);
    git::register_git_commands(table);
    link::register_connect_commands(table);
    link::register_tunnel_commands(table);
    link::droid::register_droid_commands(table);
    link::caps::register_caps_commands(table);
    link::audio::register_link_audio_commands(table);
    link::media::screen::map::register_screen_map_commands(table);
    link::media::view::register_view_commands(table);
    link::media::scenes::register_scenes_commands(table);
    link::mic::register_link_mic_commands(table);
    share::register_share_commands(table);
    kvm::register_kvm_commands(table);
    voice::register_voice_commands(table);
    kvm::register_kvm_control_commands(table);
    kvm::register_kvm_layout_commands(table);
}

}  // namespace velorn::app::startup
