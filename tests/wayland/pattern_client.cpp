// A Wayland client for the GNOME backend tests: a full-screen window on one monitor that shows
// four coloured quadrants (red, green / blue, white; with --reversed white, blue / green, red, so
// that two monitors tell apart) and writes every input event it receives to standard output, one
// line each:
//   ready <width> <height>           the pattern is drawn at full-screen size
//   motion <x> <y>                   pointer position in the window, whole pixels
//   button <press|release> <n>       1 left, 2 middle, 3 right
//   scroll <dx> <dy>                 discrete steps (dy > 0: down)
//   key <press|release> <keysym-name>
// With --barcode MS it shows the latency benchmark's picture instead: grey, with the time stamp
// barcode of tests/support/stamp_barcode.hpp (blocks of 16 pixels) in the top left corner, drawn
// anew every MS milliseconds.
// Usage: wayland_pattern_client [--reversed | --barcode MS] [CONNECTOR]
//   CONNECTOR: the monitor to cover; default: the first.
#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/stamp_barcode.hpp"

namespace {

constexpr int kBarcodeBlock = 16;

struct Client {
  std::string connector;
  bool reversed = false;
  guint barcode_ms = 0;  // 0: the colour pattern
  GtkWidget* window = nullptr;
  GdkMonitor* monitor = nullptr;  // the one to cover; owned by the display
  bool announced = false;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void draw_pattern(cairo_t* cr, int width, int height, bool reversed) {
  const double w = width / 2.0, h = height / 2.0;
  const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (int i = 0; i < 4; ++i) {
    const auto& c = colours[reversed ? 3 - i : i];
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
    cairo_rectangle(cr, i % 2 == 1 ? w : 0.0, i >= 2 ? h : 0.0, w, h);
    cairo_fill(cr);
  }
}

// The barcode has a widget of its own, so that each new stamp damages only its corner, as the
// X11 benchmark's painter does.
void draw_barcode(GtkDrawingArea* /*area*/, cairo_t* cr, int /*width*/, int /*height*/, gpointer /*data*/) {
  const std::uint32_t code = veltrun::test::stamp_code(veltrun::test::stamp_now());
  for (int i = 0; i < veltrun::test::kStampCodeBits; ++i) {
    const double level = veltrun::test::stamp_code_bit(code, i) ? 1.0 : 0.0;
    cairo_set_source_rgb(cr, level, level, level);
    cairo_rectangle(cr, i * kBarcodeBlock, 0, kBarcodeBlock, kBarcodeBlock);
    cairo_fill(cr);
  }
}

void draw(GtkDrawingArea* /*area*/, cairo_t* cr, int width, int height, gpointer data) {
  auto* client = static_cast<Client*>(data);
  if (client->barcode_ms) {
    cairo_set_source_rgb(cr, 0x40 / 255.0, 0x40 / 255.0, 0x40 / 255.0);
    cairo_paint(cr);
  } else {
    draw_pattern(cr, width, height, client->reversed);
  }
  if (client->announced || !client->monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(client->monitor, &geometry);
  if (width == geometry.width && height == geometry.height) {
    client->announced = true;
    say("ready " + std::to_string(width) + " " + std::to_string(height));
  }
}

gboolean on_event(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer /*data*/) {
  const GdkEventType type = gdk_event_get_event_type(event);
  // A click or a key repaints the window, as an application answers input: Mutter gives a stream
  // that joined a still monitor no picture until the monitor changes.
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS)
    gtk_widget_queue_draw(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
  switch (type) {
    case GDK_ENTER_NOTIFY:  // the first position inside the window comes as an enter
    case GDK_MOTION_NOTIFY: {
      double x = 0, y = 0;
      gdk_event_get_position(event, &x, &y);
      say("motion " + std::to_string(std::lround(x)) + " " + std::to_string(std::lround(y)));
      break;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const bool press = gdk_event_get_event_type(event) == GDK_BUTTON_PRESS;
      say(std::string("button ") + (press ? "press " : "release ") +
          std::to_string(gdk_button_event_get_button(event)));
      break;
    }
    case GDK_SCROLL: {
      double dx = 0, dy = 0;
      switch (gdk_scroll_event_get_direction(event)) {
        case GDK_SCROLL_UP: dy = -1; break;
        case GDK_SCROLL_DOWN: dy = 1; break;
        case GDK_SCROLL_LEFT: dx = -1; break;
        case GDK_SCROLL_RIGHT: dx = 1; break;
        case GDK_SCROLL_SMOOTH: gdk_scroll_event_get_deltas(event, &dx, &dy); break;
      }
      say("scroll " + std::to_string(std::lround(dx)) + " " + std::to_string(std::lround(dy)));
      break;
    }
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const bool press = gdk_event_get_event_type(event) == GDK_KEY_PRESS;
      const char* name = gdk_keyval_name(gdk_key_event_get_keyval(event));
      say(std::string("key ") + (press ? "press " : "release ") + (name ? name : "?"));
      break;
    }
    default: break;
  }
  return FALSE;
}

GdkMonitor* find_monitor(const std::string& connector) {
  GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
  GdkMonitor* first = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
    g_object_unref(monitor);  // the list keeps it
    if (!first) first = monitor;
    const char* name = gdk_monitor_get_connector(monitor);
    if (!connector.empty() && name && connector == name) return monitor;
  }
  return connector.empty() ? first : nullptr;
}

void activate(GtkApplication* app, gpointer data) {
  auto* client = static_cast<Client*>(data);
  client->window = gtk_application_window_new(app);
  gtk_window_set_decorated(GTK_WINDOW(client->window), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), &draw, client, nullptr);
  if (client->barcode_ms) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), area);
    GtkWidget* barcode = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(barcode), veltrun::test::kStampCodeBits * kBarcodeBlock);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(barcode), kBarcodeBlock);
    gtk_widget_set_halign(barcode, GTK_ALIGN_START);
    gtk_widget_set_valign(barcode, GTK_ALIGN_START);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(barcode), &draw_barcode, nullptr, nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), barcode);
    gtk_window_set_child(GTK_WINDOW(client->window), overlay);
    g_timeout_add(
        client->barcode_ms,
        [](gpointer widget) -> gboolean {
          gtk_widget_queue_draw(static_cast<GtkWidget*>(widget));
          return G_SOURCE_CONTINUE;
        },
        barcode);
  } else {
    gtk_window_set_child(GTK_WINDOW(client->window), area);
  }
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  // Capture phase: every event, before the window's own shortcuts can take a key.
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(on_event), nullptr);
  gtk_widget_add_controller(client->window, legacy);
  GdkMonitor* monitor = client->monitor = find_monitor(client->connector);
  if (!monitor) {
    std::fprintf(stderr, "no monitor %s\n", client->connector.c_str());
    g_application_quit(G_APPLICATION(app));
    return;
  }
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(client->window), monitor);
  gtk_window_present(GTK_WINDOW(client->window));
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reversed") {
      client.reversed = true;
    } else if (arg == "--barcode" && i + 1 < argc) {
      client.barcode_ms = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
      if (!client.barcode_ms) {
        std::fprintf(stderr, "--barcode needs a period in milliseconds\n");
        return 2;
      }
    } else if (!arg.starts_with("-")) {
      client.connector = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--reversed | --barcode MS] [CONNECTOR]\n", argv[0]);
      return 2;
    }
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &client);
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
