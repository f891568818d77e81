#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "lib/app_config.hpp"
#include "lib/startup.hpp"

namespace fs = std::filesystem;

namespace yol::app {

// The roaming application-data folder, so the data follows the user's profile.
std::variant<fs::path, std::string> resolve_data_dir() {
    PWSTR folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr)) {
        ::CoTaskMemFree(folder);
        return std::string("app_data_dir: the roaming application-data folder is unknown");
    }
    fs::path base(folder);
    ::CoTaskMemFree(folder);
    return base / std::string(kAppIdentifier);
}

}  // namespace yol::app
