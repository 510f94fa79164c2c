// WebKitGTK window: the Linux counterpart of the WebView2 window.
#include "platform/window.h"

#include <filesystem>

#include "platform/env.h"

#ifdef TOLVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace tolvane::platform {

std::string WebViewDataDir() {
  namespace fs = std::filesystem;
  std::string base = GetEnv("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = HomeDir();
    if (!home.empty()) base = (fs::path(home) / ".local" / "share").string();
  }
  if (base.empty()) return (fs::path(TempDir()) / "TolvaneHub-WebKit").string();
  return (fs::path(base) / "TolvaneHub" / "WebKit").string();
}

#ifdef TOLVANE_HAVE_WEBKIT

namespace {

GdkPixbuf* makeIcon() {
  // The hub's mark: a rounded-off square in the client's primary blue.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  gdk_pixbuf_fill(pb, 0x1a73e8ff);
  return pb;
}

gboolean keepPageFocused(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the menu would offer "Inspect Element"
}

}  // namespace

bool RunWebWindow(const WebWindowOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) return false;

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  std::string cacheDir = opts.UserDataDir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", opts.UserDataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  if (!view) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), opts.Title.c_str());
  GdkPixbuf* icon = makeIcon();
  gtk_window_set_icon(GTK_WINDOW(win), icon);
  g_object_unref(icon);
  gtk_window_set_default_size(GTK_WINDOW(win), opts.Width, opts.Height);
  GdkGeometry hints{};
  hints.min_width = opts.MinWidth;
  hints.min_height = opts.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (!opts.Resizable) {
    // A fixed window takes its size from its content's request.
    gtk_widget_set_size_request(view, opts.Width, opts.Height);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(keepPageFocused), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opts.URL.c_str());
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  gtk_main();

  g_object_unref(ctx);
  g_object_unref(data);
  return true;
}

#else

bool RunWebWindow(const WebWindowOptions&) { return false; }

#endif

// GTK asks for the dark variant through its settings (see RunWebWindow);
// there is no separate title-bar request.
void EnableDarkTitleBar(void*) {}

}  // namespace tolvane::platform
