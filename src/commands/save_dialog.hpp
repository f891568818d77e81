// The native save dialog followed by writing the file: shared by the vault file and the
// identity backup, which must know the file exists before it records anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// The folder a save dialog starts in: ~/Downloads if it exists, else the home folder.
std::optional<std::string> default_save_folder();

// Shows the dialog and writes `text` to the chosen path. The path written, nullopt when the
// user cancelled, or the error text ("invalid path: …", "write failed: …", "save dialog
// channel closed: …"). `private_synced`: mode 0600 and flushed before it returns.
asio::awaitable<Result<std::optional<std::string>, std::string>> save_with_dialog(App& app, SaveDialogRequest request,
                                                                                std::string_view text,
                                                                                bool private_synced);

}  // namespace yol::app
