// Every command family registers its commands here; each lives in its own file.
#pragma once

#include "lib/command_table.hpp"

namespace yol::app {

// save_vault_file, pick_vault_file, copy_to_clipboard
void register_file_commands(CommandTable& table);

// pairing_peers_list, pairing_verify_peer, pairing_unpair, pairing_own_public_hex,
// pairing_safety_number
void register_peer_commands(CommandTable& table);
// seal_vault_cmd, unseal_vault_cmd, is_sealed_cmd
void register_seal_commands(CommandTable& table);
// identity_backup_status, export_identity_backup, import_identity_backup, save_identity_backup
void register_backup_commands(CommandTable& table);
// pairing_show_qr, pairing_preview_invite, pairing_accept_invite
void register_pairing_commands(CommandTable& table);
// pairing_send_vault, relay_send_to_peer, deliver_vault
void register_send_commands(CommandTable& table);
// pairing_qr_status, pairing_cancel_qr
void register_listener_commands(CommandTable& table);

// relay_fetch_inbox, relay_ack_envelopes
void register_relay_commands(CommandTable& table);
// chat_send, chat_fetch_relay_messages, chat_get_history, chat_mark_read, chat_unread_counts,
// chat_report_unreadable, chat_report_readable
void register_chat_commands(CommandTable& table);
// relay_get_settings, relay_set_settings, relay_test_connection, relay_link_state
void register_settings_commands(CommandTable& table);
// inbox_sync, inbox_list, inbox_read, inbox_remove, inbox_mark_opened, sent_list
void register_inbox_commands(CommandTable& table);
// chat_keystore_available, chat_remember_key, chat_recall_key, chat_forget_key.
void register_chat_key_commands(CommandTable& table);
// pairing_safety_qr: the safety number as a QR code, for comparing by camera.
void register_trust_commands(CommandTable& table);

// settings_get, settings_set, notify
void register_preference_commands(CommandTable& table);
// derive_key: Argon2id for the page's lock, open and self-test.
void register_key_commands(CommandTable& table);

// All families, in one table.
void register_all_commands(CommandTable& table);

}  // namespace yol::app
