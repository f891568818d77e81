/*
 * Passes one CommandTable through the register function of each command family in turn, so a
 * family whose call is left out of this list adds no names to the table built here.
 */
#include "commands/registry.hpp"

namespace yol::app {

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
    register_chat_key_commands(table);
    register_trust_commands(table);
    register_preference_commands(table);
    register_key_commands(table);
}

}  // namespace yol::app
