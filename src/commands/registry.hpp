// Every command family registers its commands here; each lives in its own file.
#pragma once

#include "lib/command_table.hpp"

namespace yol::app {

// save_vault_file, pick_vault_file, copy_to_clipboard
void register_file_commands(CommandTable& table);

// All families, in one table.
void register_all_commands(CommandTable& table);

}  // namespace yol::app
