// What every start pays before any code of ours runs, for the start-up bench:
// an otherwise empty program linked with the web view's libraries prints the
// wall-clock time (milliseconds since the epoch) at which its main begins, so
// the caller, which noted when it started the program, sees how long loading
// those libraries takes. With the argument "egl" it then prints how long
// opening an EGL display the way the web process does takes, the step the
// web process cannot skip (it stops without an EGL display) and that, with a
// software driver, loads that driver and its compiler.
// With the argument "page" it is instead the smallest program that shows a
// page the way ours does: a window of our size with a web view (same settings
// as ours, nothing of ours in it) showing a small static document, for the
// bench to time its first content on screen as it times ours.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <webkit2/webkit2.h>

#include "shell/graphics.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A card with a heading, a line of text, a field and a button on a dark
// background: drawn text and edges, as on our first screen, with no script.
constexpr const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#0f1115;color:#e7e9ee;font-family:system-ui,sans-serif}
body{display:flex;align-items:center;justify-content:center}
.card{width:380px;padding:28px;border-radius:16px;background:#171a21;border:1px solid #262b36}
h1{margin:0 0 8px;font-size:22px}p{color:#8b93a3;font-size:13px}
input{width:100%;box-sizing:border-box;padding:10px;border-radius:10px;border:1px solid #262b36;background:#1e222b;color:inherit}
button{margin-top:14px;width:100%;padding:11px;border:0;border-radius:10px;color:#fff;background:#6d8bff;font-weight:600}
</style></head><body><div class="card"><h1>Tessarin</h1><p>post-quantum end-to-end encrypted chat</p>
<input placeholder="e.g. alice"><button>Create account</button></div></body></html>)";

// Shows kPage in a window of our size until the process is ended.
int show_page() {
  tessarin::shell::keep_gl_out_of_this_process();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  webkit_web_view_load_html(view, kPage, "about:blank");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "page") == 0) return show_page();
  std::printf("main %.1f\n", epoch_ms());
  // Keeps the web view's library a real dependency of this program.
  std::printf("webkit %u.%u\n", webkit_get_major_version(), webkit_get_minor_version());
  if (argc > 1 && std::strcmp(argv[1], "egl") == 0) {
    double start = steady_ms();
    // The web process paints without a window system: it opens Mesa's
    // surfaceless platform, not the X11 display that eglGetDisplay picks.
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    EGLDisplay display = extensions && std::strstr(extensions, "EGL_MESA_platform_surfaceless")
                             ? eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                             : eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
      std::printf("egl none\n");
      return 0;
    }
    std::printf("egl %.1f\n", steady_ms() - start);
    eglTerminate(display);
  }
  return 0;
}
