// YOL: one window with the embedded page; commands run on an asynchronous runtime.
#include <gtk/gtk.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "lib/app.hpp"
#include "lib/app_config.hpp"
#include "lib/startup.hpp"
#include "shell/gtk/gtk_host.hpp"

namespace {

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

[[noreturn]] void host_failed(const std::string& why) {
    std::fprintf(stderr, "error while running YOL: %s\n", why.c_str());
    exit_now(1);
}

[[noreturn]] void setup_failed(const std::string& why) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", why.c_str());
    exit_now(1);
}

// Lets commands in flight finish their current step, but never keeps a closed
// window's process alive for long: every store write is already on disk.
void stop_runtime(yol::app::Runtime& runtime) {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread([&runtime, &m, &cv, &stopped] {
        runtime.stop();
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_one();
    }).detach();
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return stopped; });
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;  // test-only: WebKitWebDriver drives the window
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") {
            automation = true;
        } else {
            host_failed(std::string("unknown argument: ") + argv[i]);
        }
    }

    // Once, before any command: without it libsodium runs its portable (slower) Argon2id code.
    if (sodium_init() < 0) host_failed("libsodium failed to initialise");
    g_set_prgname(std::string(yol::app::kAppIdentifier).c_str());
    g_set_application_name(std::string(yol::app::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) host_failed("cannot open the display");

    yol::shell::GtkHost host(automation);
    host.register_dialogs();
    host.register_clipboard();
    host.register_commands();
    host.create_main_window();

    // Setup hook, on this (the UI) thread, before any command is served.
    if (GtkWindow* main_window = host.window(yol::app::kWindowLabel)) {
        gtk_widget_show(GTK_WIDGET(main_window));
        gtk_window_present(main_window);
    }
    auto data_dir = yol::app::resolve_data_dir();
    if (auto* error = std::get_if<std::string>(&data_dir)) setup_failed(*error);
    auto loaded = yol::app::load_stores(std::get<std::filesystem::path>(data_dir));
    if (auto* error = std::get_if<std::string>(&loaded)) setup_failed(*error);
    yol::app::Stores stores = std::move(std::get<yol::app::Stores>(loaded));

    auto runtime = std::make_unique<yol::app::Runtime>();
    auto app = std::make_unique<yol::app::App>(host, *stores.peers, *stores.chats, runtime->executor());
    host.serve(*app);

    gtk_main();  // until the window closes

    stop_runtime(*runtime);
    exit_now(0);
}
