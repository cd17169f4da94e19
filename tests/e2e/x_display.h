#pragma once
// An X display of a test's own (Xvfb) and what the test reads over it
// (xcb): the tray selection's owner, the viewable top-level windows by the
// beginning of their title, and a window's contents.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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
  xcb_connection_t* c_ = nullptr;
  xcb_window_t found_ = XCB_NONE;
};

}  // namespace xtest
