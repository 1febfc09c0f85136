// What the program's own process needs of the graphics stack: nothing of GL.
// The web process paints the page in software (the view's hardware
// acceleration is off) and hands the window finished images, yet GDK probes
// GLX when it opens the display and WebKit sets up EGL when it creates the
// view; with a software GL driver each probe loads that driver and its
// compiler (about 50 MiB resident, 0.1 to 0.2 s of start-up).
#pragma once

namespace tessarin::shell {

// Keeps GDK's GL off and gives this process an empty list of EGL vendors,
// while the web process, which needs EGL, starts with the environment as it
// was. Changes the environment: call first thing in main, before any other
// thread exists.
void keep_gl_out_of_this_process();

}  // namespace tessarin::shell
