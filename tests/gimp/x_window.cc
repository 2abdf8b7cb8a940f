// What a window manager would do or see, for the dialog tests on a bare X server:
//   x_window hints WINDOW   prints "min W H max W H" from WM_NORMAL_HINTS (0 where unset)
//   x_window close WINDOW   asks the window to close, as a title bar's close button does
//   x_window popups         prints the IDs of the mapped override-redirect windows on the
//                           screen (an open menu or list), one a line
// WINDOW is a decimal X window ID, as xdotool prints it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// GTK keeps override-redirect windows of its own mapped off the screen (for selections and
// grabs); only those with a pixel on it are menus or lists.
void print_popups(Display* display) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) == 0) continue;
    if (a.map_state != IsViewable || a.override_redirect == 0) continue;
    if (a.x + a.width <= 0 || a.y + a.height <= 0) continue;
    std::printf("%lu\n", static_cast<unsigned long>(children[i]));
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  const bool popups = argc == 2 && std::strcmp(argv[1], "popups") == 0;
  if (!popups &&
      (argc != 3 || (std::strcmp(argv[1], "hints") != 0 && std::strcmp(argv[1], "close") != 0))) {
    std::fprintf(stderr, "usage: x_window hints|close WINDOW, or x_window popups\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window: cannot open the display\n");
    return 2;
  }
  if (popups) {
    print_popups(display);
    XCloseDisplay(display);
    return 0;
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
