#pragma once
// An X display of a test's own (Xvfb) and what the test reads over it
// (xcb): the tray selection's owner, the viewable top-level windows by the
// beginning of their title, a window's contents, the keyboard focus and
// the active window.
//
// What the window manager does in its own time (activation, focus,
// mapping, placement, stacking, frame extents) is waited for as the X
// server tells of it: once a wait starts, the connection selects the root
// window's property changes (_NET_ACTIVE_WINDOW, _NET_WORKAREA) and its
// children's structure changes (frames mapped, moved, restacked), and on
// the windows a test names their focus, property and structure changes
// (WM_STATE, _NET_WM_STATE, _NET_FRAME_EXTENTS). The condition is checked
// again after every such notice; the time limit only bounds a failing
// test. The reads are xcb round trips, not a tool started for each look,
// so a loaded machine sees the change as soon as the server reports it.

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xserver.h"

namespace xtest {

using XServer = ::XServer;

// What the test reads over X.
class XView {
 public:
  explicit XView(const std::string& display) { c_ = xcb_connect(display.c_str(), nullptr); }
  ~XView() {
    if (c_) xcb_disconnect(c_);
  }
  bool Ok() const { return c_ && !xcb_connection_has_error(c_); }
  // A tray host owns the system tray selection of screen 0.
  bool TrayHost() {
    xcb_atom_t a = atom("_NET_SYSTEM_TRAY_S0");
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a), nullptr);
    bool owned = r && r->owner != XCB_NONE;
    std::free(r);
    return owned;
  }
  // The viewable top-level windows (children of the root, one level of
  // window-manager frames looked through) whose name starts with prefix.
  int Viewable(const std::string& prefix) {
    int n = 0;
    walk(root(), 2, prefix, n);
    return n;
  }
  // The first viewable one of them; XCB_NONE when there is none.
  xcb_window_t Find(const std::string& prefix) {
    found_ = XCB_NONE;
    int n = 0;
    walk(root(), 2, prefix, n);
    return found_;
  }
  std::string Name(xcb_window_t w) { return name(w); }

  // The window the server's keyboard focus is on (XCB_NONE: none).
  xcb_window_t Focus() {
    if (!Ok()) return XCB_NONE;
    auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t w = r ? r->focus : XCB_NONE;
    std::free(r);
    return w;
  }
  // The window the window manager calls active (_NET_ACTIVE_WINDOW).
  xcb_window_t Active() {
    if (!Ok()) return XCB_NONE;
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t w = XCB_NONE;
    if (r && xcb_get_property_value_length(r) >= 4) std::memcpy(&w, xcb_get_property_value(r), 4);
    std::free(r);
    return w;
  }
  // Whether the window's _NET_WM_STATE holds `state` (one atom's name).
  bool HasState(xcb_window_t w, const char* state) {
    if (!Ok() || w == XCB_NONE) return false;
    const xcb_atom_t want = atom(state);
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
                                     nullptr);
    bool has = false;
    if (r) {
      const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
      for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) has = has || v[i] == want;
    }
    std::free(r);
    return has;
  }
  // A window manager has taken the screen: it redirects the root
  // window's map requests, so a window mapped from now on is managed.
  bool Managed() {
    if (!Ok()) return false;
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, root()), nullptr);
    bool on = a && (a->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    std::free(a);
    return on;
  }
  // Where the window's top-left corner stands on the screen.
  std::optional<std::pair<int, int>> Origin(xcb_window_t w) {
    if (!Ok() || w == XCB_NONE) return std::nullopt;
    auto* p = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root(), 0, 0), nullptr);
    std::optional<std::pair<int, int>> out;
    if (p) out = std::make_pair(int(p->dst_x), int(p->dst_y));
    std::free(p);
    return out;
  }
  // The window manager's work area of desktop 0 (_NET_WORKAREA): x, y,
  // width, height; empty before it has set one.
  std::vector<int> WorkArea() {
    std::vector<int> out;
    if (!Ok()) return out;
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root(), atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    if (r && xcb_get_property_value_length(r) >= 16) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + 4);
    }
    std::free(r);
    return out;
  }
  // Also tells the waits of the focus, property and structure changes of `w`.
  void Watch(xcb_window_t w) {
    if (Ok() && w != XCB_NONE)
      select(w, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  }
  // Waits until `holds()`: checked now and after every notice (at least
  // every 200 ms), with `between` (a toolkit's event loop, which takes the
  // same notices on its own connection) run every 20 ms while waiting.
  // True when it held within `limit`.
  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds limit,
             const std::function<void()>& between = {}) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    if (Ok() && !watching_) {
      select(root(), XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
      watching_ = true;
    }
    if (holds()) return true;
    for (;;) {
      if (between) between();
      if (Ok()) {
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&p, 1, between ? 20 : 200);
        while (auto* e = xcb_poll_for_event(c_)) std::free(e);
      }
      // A notice wakes the wait at once; the toolkit's record changes with
      // its own copy of the notices, and a change no selection covers is
      // looked at after each round too.
      if (holds()) return true;
      if (Clock::now() >= deadline) return false;
    }
  }
  // Until the server's keyboard focus is on `w`.
  bool UntilFocusOn(xcb_window_t w, std::chrono::milliseconds limit, const std::function<void()>& between = {}) {
    Watch(w);
    return Until([&] { return Focus() == w; }, limit, between);
  }
  // Until the keyboard focus is on a window whose name starts with `prefix`.
  bool UntilFocusNamed(const std::string& prefix, std::chrono::milliseconds limit) {
    return Until(
        [&] {
          xcb_window_t f = Focus();
          return f != XCB_NONE && name(f).rfind(prefix, 0) == 0;
        },
        limit);
  }
  // The window's contents as 32-bit BGRX rows (a 24-bit visual), width and height.
  struct Image {
    int w = 0, h = 0;
    std::vector<std::uint8_t> bgrx;
  };
  Image Grab(xcb_window_t w) {
    Image out;
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return out;
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g->width, g->height, ~0u), nullptr);
    if (r && xcb_get_image_data_length(r) >= int(g->width) * g->height * 4) {
      out.w = g->width;
      out.h = g->height;
      const std::uint8_t* d = xcb_get_image_data(r);
      out.bgrx.assign(d, d + std::size_t(out.w) * out.h * 4);
    }
    std::free(r);
    std::free(g);
    return out;
  }
  // The pixels of a screen rectangle, 4 bytes each (blue, green, red, pad
  // on this 24-bit screen); empty when the request fails.
  std::string Grab(int x, int y, int w, int h) {
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        nullptr);
    std::string out;
    if (r) out.assign(reinterpret_cast<const char*>(xcb_get_image_data(r)), std::size_t(xcb_get_image_data_length(r)));
    std::free(r);
    return out;
  }

 private:
  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  std::string name(xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256), nullptr);
    std::string s;
    if (r) s.assign(static_cast<const char*>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
    std::free(r);
    return s;
  }
  void walk(xcb_window_t w, int depth, const std::string& prefix, int& n) {
    auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (!t) return;
    xcb_window_t* kids = xcb_query_tree_children(t);
    for (int i = 0; i < xcb_query_tree_children_length(t); ++i) {
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (viewable && name(kids[i]).rfind(prefix, 0) == 0) {
        if (n++ == 0) found_ = kids[i];
      }
      if (depth > 1) walk(kids[i], depth - 1, prefix, n);
    }
    std::free(t);
  }
  void select(xcb_window_t w, std::uint32_t mask) {
    // Each client's selection on a window is its own: the program's and
    // the window manager's stay as they are.
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
  }
  xcb_connection_t* c_ = nullptr;
  xcb_window_t found_ = XCB_NONE;
  bool watching_ = false;
};

}  // namespace xtest
