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
#include "lib/preferences.hpp"
#include "lib/startup.hpp"
#include "shell/gtk/desktop.hpp"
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

// Another process (a second window, `yol-cli listen`) owns the data directory: this window
// says so and leaves without touching a store. A driven window only writes it to stderr.
[[noreturn]] void in_use(GtkWindow* parent, const std::string& why, bool automation) {
    std::fprintf(stderr, "YOL: %s\n", why.c_str());
    if (!automation) {
        GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                "YOL is already running");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", why.c_str());
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    }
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
    const std::string app_id(yol::app::kAppIdentifier);
    g_set_prgname(app_id.c_str());
    g_set_application_name(std::string(yol::app::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) host_failed("cannot open the display");

    // One instance per desktop session: a second start raises the first window. Driven test
    // windows may run side by side, each with its own data directory.
    // A plain GApplication: GTK's own would, outside a GNOME or Xfce session, start the desktop
    // portal and wait for it (up to seconds on a first start) to learn how to inhibit logout,
    // which this window never asks for.
    GApplication* application =
        g_application_new(app_id.c_str(), automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    GError* bus_error = nullptr;
    const bool registered = g_application_register(application, nullptr, &bus_error);
    if (!registered) {
        // No session bus: the window works, only notifications and the single instance are lost.
        std::fprintf(stderr, "YOL: running without desktop notifications: %s\n", bus_error ? bus_error->message : "");
        g_clear_error(&bus_error);
    } else if (g_application_get_is_remote(application)) {
        g_application_activate(application);
        if (GDBusConnection* bus = g_application_get_dbus_connection(application))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);  // the raise request must leave before we do
        exit_now(0);
    }
    yol::shell::follow_color_scheme();
    yol::shell::use_application_icon();

    // Resolved again below for the stores; here only for the window's remembered size.
    const auto early_dir = yol::app::resolve_data_dir();

    yol::shell::GtkHost host(automation);
    if (registered) host.set_application(application);
    if (const auto* dir = std::get_if<std::filesystem::path>(&early_dir))
        host.set_preferences_path(yol::app::preferences_path(*dir));
    host.register_dialogs();
    host.register_clipboard();
    host.register_commands();
    host.create_main_window();

    // Setup hook, on this (the UI) thread, before any command is served.
    if (GtkWindow* main_window = host.window(yol::app::kWindowLabel)) {
        gtk_widget_show(GTK_WIDGET(main_window));
        gtk_window_present(main_window);
    }
    auto started = yol::app::start_app(host, std::nullopt, yol::app::Online::Yes);
    if (auto* error = std::get_if<yol::Error>(&started)) {
        if (error->code == yol::ErrorCode::InUse) in_use(host.window(yol::app::kWindowLabel), error->text, automation);
        setup_failed(error->text);
    }
    auto& running = std::get<yol::app::Started>(started);
    host.serve(*running.app);
    // Paired devices on the same network deliver here while the window is open; without it
    // they still reach this device through the relay.
    if (running.receiver && !*running.receiver)
        std::fprintf(stderr, "YOL: direct receiver not started: %s\n", running.receiver->error().c_str());
    // Without it a yol-cli beside this window is refused rather than handed to it.
    if (running.door_error)
        std::fprintf(stderr, "YOL: no door for handed-over commands: %s\n", running.door_error->text.c_str());

    gtk_main();  // until the window closes

    stop_runtime(*running.runtime);
    exit_now(0);
}
