#include "commands/registry.hpp"

namespace yol::app {

// derive_key (Argon2id for the page's lock, open and self-test); key_commands.cpp.
void register_key_commands(CommandTable& table);

void register_all_commands(CommandTable& table) {
    register_file_commands(table);
    register_peer_commands(table);
    register_seal_commands(table);
    register_backup_commands(table);
    register_pairing_commands(table);
    register_send_commands(table);
    register_listener_commands(table);
    register_relay_commands(table);
    register_chat_commands(table);
    register_settings_commands(table);
    register_inbox_commands(table);
    register_key_commands(table);
}

}  // namespace yol::app
