/*
 * Keeps a few optional settings in one JSON file, with a single table of keys driving the reading,
 * writing, checking and listing. Values from the file and values from a caller pass through the
 * same set_field, so both obey the same limits. Loading and updating hold one process-wide mutex
 * around the file; the functions that take a Preferences object work on the caller's copy without
 * a lock. A new setting needs a member and a table row.
 */
#include "lib/preferences.hpp"

#include <algorithm>
#include <mutex>

#include "lib/app_config.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/utf8_path.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace yol::app {

namespace {

enum class Kind { Label, Folder, Width, Height };

struct Field {
    std::string_view key;  // in preferences.json and in settings_get / settings_set alike
    Kind kind;
    // Each table row sets exactly one of these two member pointers, and the code tells text from
    // number by which one is non-null. The kind must agree with it, since set_field writes through
    // the pointer that the kind implies.
    std::optional<std::string> Preferences::*text = nullptr;
    std::optional<int> Preferences::*number = nullptr;
};

const Field kFields[] = {
    {"pair_name", Kind::Label, &Preferences::pair_name},
    {"pair_device", Kind::Label, &Preferences::pair_device},
    {"save_folder", Kind::Folder, &Preferences::save_folder},
    {"open_folder", Kind::Folder, &Preferences::open_folder},
    {"window_width", Kind::Width, nullptr, &Preferences::window_width},
    {"window_height", Kind::Height, nullptr, &Preferences::window_height},
    {"lock_seconds", Kind::Label, &Preferences::lock_seconds},
};

std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

// Counts code points, not bytes: é is two bytes but one character. This holds for valid UTF-8
// only, so set_field checks validity before it calls this.
std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string must(const Field& f, std::string_view what) {
    return "setting " + std::string(f.key) + " must be " + std::string(what);
}

yol::Result<void, std::string> set_field(Preferences& p, const Field& f, const Json& value) {
    // Null clears the field before its kind is looked at, so it is accepted for every key.
    if (value.is_null()) {
        if (f.text) (p.*f.text).reset();
        else (p.*f.number).reset();
        return {};
    }
    switch (f.kind) {
        case Kind::Label: {
            if (!value.is_string()) return yol::unexpected(must(f, "a text"));
            const auto& s = value.get_ref<const std::string&>();
            if (!yol::utf8_error(s).empty()) return yol::unexpected(must(f, "valid UTF-8"));
            if (utf8_chars(s) > kMaxPairLabelChars)
                return yol::unexpected(must(f, "at most " + std::to_string(kMaxPairLabelChars) + " characters"));
            p.*f.text = s;
            return {};
        }
        case Kind::Folder: {
            if (!value.is_string()) return yol::unexpected(must(f, "a text"));
            const auto& s = value.get_ref<const std::string&>();
            if (s.size() > kMaxFolderBytes || !yol::utf8_error(s).empty() || !yol::path_from_utf8(s).is_absolute() ||
                s.find('\0') != std::string::npos)
                return yol::unexpected(must(f, "an absolute folder path"));
            p.*f.text = s;
            return {};
        }
        case Kind::Width:
        case Kind::Height: {
            const int low = f.kind == Kind::Width ? kWindowMinWidth : kWindowMinHeight;
            const std::string range = "a whole number from " + std::to_string(low) + " to " + std::to_string(kMaxWindowSide);
            if (!value.is_number_integer()) return yol::unexpected(must(f, range));
            // Read as long long so the range test sees the full number: 4294968296 is refused
            // here, whereas narrowed to a 32-bit int first it would pass as 1000.
            const auto n = value.get<long long>();
            if (n < low || n > kMaxWindowSide) return yol::unexpected(must(f, range));
            p.*f.number = static_cast<int>(n);
            return {};
        }
    }
    return {};
}

Json file_json(const Preferences& p) {
    Json j = Json::object();
    for (const auto& f : kFields) {
        // Unset fields are left out of the file, while preferences_json lists them as null. A key
        // in the file that has no table row is not carried over when the file is next written.
        if (f.text && p.*f.text) j[std::string(f.key)] = *(p.*f.text);
        if (f.number && p.*f.number) j[std::string(f.key)] = *(p.*f.number);
    }
    return j;
}

Preferences read_unlocked(const fs::path& path) {
    Preferences p;
    auto bytes = yol::read_file_bytes(path);
    if (!bytes) return p;
    // With exceptions turned off, damaged text parses to a discarded value, which is not an object
    // and so gives empty preferences below.
    Json j = Json::parse(*bytes, nullptr, false);
    if (!j.is_object()) return p;
    for (const auto& f : kFields) {
        auto it = j.find(std::string(f.key));
        if (it == j.end()) continue;
        Json value = *it;
        // A size from a smaller screen or an older limit still opens a usable window.
        if (f.number && value.is_number_integer()) {
            const long long low = f.kind == Kind::Width ? kWindowMinWidth : kWindowMinHeight;
            // Clamped before set_field, which would refuse it: a stored 20000 becomes 10000
            // instead of being forgotten.
            value = std::clamp<long long>(value.get<long long>(), low, kMaxWindowSide);
        }
        (void)set_field(p, f, value);  // a bad value is simply not remembered
    }
    return p;
}

}  // namespace

fs::path preferences_path(const fs::path& data_dir) { return data_dir / std::string(kPreferencesFileName); }

Preferences load_preferences(const fs::path& path) {
    std::lock_guard lock(file_lock());
    return read_unlocked(path);
}

yol::Result<Preferences, std::string> update_preferences(const fs::path& path,
                                                         const std::function<void(Preferences&)>& change) {
    std::lock_guard lock(file_lock());
    Preferences p = read_unlocked(path);
    // Runs with the file lock held, so `change` must not call load_preferences or
    // update_preferences: the mutex is not recursive. The file was read under this same lock, so
    // changes made by an earlier caller are kept.
    change(p);
    if (auto err = yol::write_file_atomic(path, file_json(p).dump(2)))
        return yol::unexpected("preferences: " + err->os_text);
    return p;
}

Json preferences_json(const Preferences& p) {
    Json j = Json::object();
    for (const auto& f : kFields) {
        if (f.text) j[std::string(f.key)] = p.*f.text ? Json(*(p.*f.text)) : Json(nullptr);
        else j[std::string(f.key)] = p.*f.number ? Json(*(p.*f.number)) : Json(nullptr);
    }
    return j;
}

yol::Result<void, std::string> set_preference(Preferences& p, std::string_view key, const Json& value) {
    for (const auto& f : kFields)
        if (f.key == key) return set_field(p, f, value);
    return yol::unexpected("unknown setting: " + std::string(key));
}

std::pair<int, int> start_window_size(const Preferences& p) {
    // One remembered side alone is not used: both must be set, or the default pair is returned.
    if (!p.window_width || !p.window_height) return {kWindowWidth, kWindowHeight};
    return {std::max(*p.window_width, kWindowMinWidth), std::max(*p.window_height, kWindowMinHeight)};
}

}  // namespace yol::app
