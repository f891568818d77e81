// Fitting the desktop: the application's identity (id, icon), its notifications, and the
// light or dark look the desktop prefers. The web view shows the page dark exactly when GTK
// uses a dark theme variant, so following the desktop means setting GTK's preference.
#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop.hpp"
#include "gtk_host.hpp"
#include "lib/app_config.hpp"
#include "lib/notice.hpp"
#include "ui_support.hpp"

namespace yol::shell {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kShowTabEvent = "app://show-tab";

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 (or anything else) says nothing.
void apply_portal_value(GVariant* value) {
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(value);
        if (scheme == 1 || scheme == 2)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                         nullptr);
    }
    g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;  // no portal, or too old: GTK's own theme setting stands
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    apply_portal_value(value);
}

void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
        apply_portal_value(value);
    } else if (value) {
        g_variant_unref(value);
    }
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;  // no session bus: nothing to follow
    g_dbus_connection_signal_subscribe(bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_portal_read, nullptr);
    // The subscription keeps the connection in use for the life of the process.
}

}  // namespace

ColorScheme color_scheme_override(const char* value) {
    const std::string_view v = value ? value : "";
    if (v == "dark") return ColorScheme::Dark;
    if (v == "light") return ColorScheme::Light;
    return ColorScheme::Desktop;
}

void follow_color_scheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    switch (color_scheme_override(std::getenv("YOL_COLOR_SCHEME"))) {
        case ColorScheme::Dark:
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
            return;
        case ColorScheme::Light:
            g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
            return;
        case ColorScheme::Desktop: break;
    }
    // GTK already reads the theme name (an "…-dark" theme, GTK_THEME=…:dark) and its own
    // preference; the portal adds the desktop-wide choice of newer desktops.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, nullptr);
}

void use_application_icon() {
    // Always the compiled-in drawing, installed or not: asking the icon theme for ours loads the
    // whole theme (its index and caches, about 1.5 MiB) for one window icon. Launchers and
    // notifications still find the installed theme icon by name.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, kAppIconPng, kAppIconPngSize, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
            GList* icons = g_list_append(nullptr, icon);
            gtk_window_set_default_icon_list(icons);
            g_list_free(icons);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void GtkHost::set_application(GApplication* app) {
    app_ = app;
    if (!app_) return;
    GSimpleAction* show_tab = g_simple_action_new("show-tab", G_VARIANT_TYPE_STRING);
    g_signal_connect(show_tab, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* tab, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         host->present();
                         host->emit_event(kShowTabEvent, nlohmann::ordered_json{{"tab", g_variant_get_string(tab, nullptr)}});
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show_tab));
    g_object_unref(show_tab);
    // A second start of the application raises this window instead.
    g_signal_connect_swapped(app_, "activate", G_CALLBACK(+[](gpointer self) { static_cast<GtkHost*>(self)->present(); }),
                             this);
}

void GtkHost::present() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void GtkHost::notify(app::Notice notice) {
    run_on_ui([this, notice = std::move(notice)] {
        if (!app_ || !window_) return;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        const bool visible = gtk_widget_get_visible(window_) && gdk &&
                             !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        if (!app::notice_wanted(gtk_window_is_active(GTK_WINDOW(window_)), visible)) return;
        GNotification* n = g_notification_new(notice.title.c_str());
        GIcon* icon = g_themed_icon_new(std::string(app::kAppIdentifier).c_str());
        g_notification_set_icon(n, icon);
        g_object_unref(icon);
        g_notification_set_default_action_and_target(n, "app.show-tab", "s", notice.tab.c_str());
        g_application_send_notification(app_, notice.id.c_str(), n);
        g_object_unref(n);
    });
}

}  // namespace yol::shell
