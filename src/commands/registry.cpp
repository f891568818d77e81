#include "commands/registry.hpp"

namespace yol::app {

void register_all_commands(CommandTable& table) {
    register_file_commands(table);
}

}  // namespace yol::app
