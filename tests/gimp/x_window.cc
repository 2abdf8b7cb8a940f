// What a window manager would do or see, for the dialog tests on a bare X server:
//   x_window hints WINDOW   prints "min W H max W H" from WM_NORMAL_HINTS (0 where unset)
//   x_window close WINDOW   asks the window to close, as a title bar's close button does
// WINDOW is a decimal X window ID, as xdotool prints it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "hints") != 0 && std::strcmp(argv[1], "close") != 0)) {
    std::fprintf(stderr, "usage: x_window hints|close WINDOW\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window: cannot open the display\n");
    return 2;
  }
  const auto window = static_cast<Window>(std::strtoul(argv[2], nullptr, 10));
  int status = 0;
  if (std::strcmp(argv[1], "hints") == 0) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) == 0) {
      std::fprintf(stderr, "x_window: no WM_NORMAL_HINTS on %s\n", argv[2]);
      status = 1;
    } else {
      const bool has_min = (hints.flags & PMinSize) != 0;
      const bool has_max = (hints.flags & PMaxSize) != 0;
      std::printf("min %d %d max %d %d\n", has_min ? hints.min_width : 0,
                  has_min ? hints.min_height : 0, has_max ? hints.max_width : 0,
                  has_max ? hints.max_height : 0);
    }
  } else {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(display, window, False, NoEventMask, &event) == 0) status = 1;
    XSync(display, False);
  }
  XCloseDisplay(display);
  return status;
}
