// What every start pays before any code of ours runs, for the start-up bench:
// an otherwise empty program linked with the web view's libraries prints the
// wall-clock time (milliseconds since the epoch) at which its main begins, so
// the caller, which noted when it started the program, sees how long loading
// those libraries takes. With the argument "egl" it then prints how long
// opening an EGL display the way the web process does takes, the step the
// web process cannot skip (it stops without an EGL display) and that, with a
// software driver, loads that driver and its compiler.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <webkit2/webkit2.h>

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

}  // namespace

int main(int argc, char** argv) {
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
