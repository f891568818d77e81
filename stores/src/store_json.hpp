// The names every store's reader and writer uses (private to the stores).
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "yol/base/strict_json.hpp"

namespace yol::stores {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using strict_json::DecodeError;
using strict_json::Record;
using strict_json::read_string;
using strict_json::read_u64;

}  // namespace yol::stores
