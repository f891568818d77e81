// A shell for benchmarks that drive an App in-process: no window, and its events go nowhere.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace yol::bench {

class QuietShell final : public yol::app::Shell {
public:
    void show_save_dialog(yol::app::SaveDialogRequest, yol::app::DialogCallback) override {}
    void show_open_dialog(yol::app::OpenDialogRequest, yol::app::DialogCallback) override {}
    void write_clipboard(std::string, yol::app::ClipboardCallback) override {}
    void emit_event(std::string, nlohmann::ordered_json) override {}
};

}  // namespace yol::bench
