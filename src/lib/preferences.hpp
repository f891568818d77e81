// What the window remembers between runs: the pairing name and device, the last folders of the
// save and open dialogs, the window size, the lock presets' timings. Nothing secret belongs here. One small JSON file in the
// data directory (0600), read and rewritten whole on each change.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "yol/base/result.hpp"

namespace yol::app {

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::size_t kMaxPairLabelChars = 64;
inline constexpr std::size_t kMaxFolderBytes = 4096;
inline constexpr int kMaxWindowSide = 10000;

struct Preferences {
    std::optional<std::string> pair_name;
    std::optional<std::string> pair_device;
    std::optional<std::string> save_folder;
    std::optional<std::string> open_folder;
    std::optional<int> window_width;
    std::optional<int> window_height;
    // The lock presets' measured times on this machine, as the page wrote them.
    std::optional<std::string> lock_seconds;
};

std::filesystem::path preferences_path(const std::filesystem::path& data_dir);

// Missing, unreadable or damaged: nothing remembered (none of it is worth refusing to start for).
// Values that would not pass set_preference are dropped one by one.
Preferences load_preferences(const std::filesystem::path& path);

// Reads, changes and writes the file whole (temporary file + rename) under a process-wide lock,
// so the window and the commands never overwrite each other's changes. Error: "preferences: {}".
yol::Result<Preferences, std::string> update_preferences(const std::filesystem::path& path,
                                                         const std::function<void(Preferences&)>& change);

// Every key (as in the file), null when not remembered.
nlohmann::ordered_json preferences_json(const Preferences& p);

// Sets (null clears) one key after checking its type and length. Errors:
// "unknown setting: {}", "setting {} must be …".
yol::Result<void, std::string> set_preference(Preferences& p, std::string_view key, const nlohmann::ordered_json& value);

// The window's start size: the remembered one, never below the minimum; the default when none.
std::pair<int, int> start_window_size(const Preferences& p);

}  // namespace yol::app
