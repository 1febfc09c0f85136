#include "shell/graphics.h"

#include <EGL/egl.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessarin::shell {

void keep_gl_out_of_this_process() {
  // GDK reads this when gtk_init opens the display. It stays set for the
  // life of the process, since taking it away later would race the threads
  // that read the environment; the WebKit processes that inherit it make no
  // GLX probe either way and take their GL through EGL, which it leaves alone.
  ::setenv("GDK_GL", "disable", 1);

  // The EGL dispatcher reads its vendor list once per process, at its first
  // call. Making that call now, with an empty list set, leaves this process
  // without any EGL vendor for good, and the environment is put back at once
  // for the processes that it starts.
  constexpr const char* kVendorList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  std::optional<std::string> before;
  if (const char* value = std::getenv(kVendorList)) before = value;
  ::setenv(kVendorList, "", 1);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (before) ::setenv(kVendorList, before->c_str(), 1);
  else ::unsetenv(kVendorList);
}

}  // namespace tessarin::shell
