// Test helper: finds a top-level window by its exact UTF-8 title on the
// X display and prints "WIDTHxHEIGHT+X+Y", or asks it to close the way a
// window manager's close button does (WM_DELETE_WINDOW).
// Usage: x11_window find|close <title>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the window's _NET_WM_NAME. A window without the property, or with one that is not
// UTF8_STRING, gives an empty string. The length 1024 counts 32-bit units, so at most 4096 bytes
// of title are read.
std::string titleOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &rest, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// Searches depth first: each child is compared before its own children. The walk goes below the
// top level because a window manager may wrap a client window in a frame. Returns 0 when nothing
// matches.
Window findByTitle(Display* d, Window root, const std::string& title) {
  Window r, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (titleOf(d, kids[i]) == title) found = kids[i];
    else found = findByTitle(d, kids[i], title);
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status: 2 for a wrong argument count, 3 without a display, 1 when no window has the
  // title.
  if (argc != 3) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  Window w = findByTitle(d, DefaultRootWindow(d), argv[2]);
  if (!w) return 1;
  if (std::strcmp(argv[1], "find") == 0) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int x, y;
    Window child;
    // The attributes give a position relative to the parent window, so the window's origin is
    // translated to root coordinates.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XSizeHints hints;
    long supplied = 0;
    int minW = 0, minH = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      minW = hints.min_width;
      minH = hints.min_height;
    }
    std::printf("%dx%d+%d+%d min %dx%d\n", a.width, a.height, x, y, minW, minH);
  } else {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    // XSendEvent only queues the request; the flush sends it to the server.
    XFlush(d);
  }
  XCloseDisplay(d);
  return 0;
}
