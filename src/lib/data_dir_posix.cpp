/*
 * Works out the application's data folder from the environment alone; it neither creates the
 * folder nor checks that it exists.
 */
#include <cstdlib>

#include "lib/app_config.hpp"
#include "lib/startup.hpp"

namespace fs = std::filesystem;

namespace yol::app {

std::variant<fs::path, std::string> resolve_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // Relative values are ignored, as the XDG rules ask.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::string("app_data_dir: neither XDG_DATA_HOME nor HOME is set");
        // With HOME=/home/a the base is /home/a/.local/share, to which the application identifier
        // is added.
        base = fs::path(home) / ".local" / "share";
    }
    return base / std::string(kAppIdentifier);
}

}  // namespace yol::app
