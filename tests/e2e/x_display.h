#pragma once
// An X display of a test's own (Xvfb) and what the test reads over it (xcb):
// the tray host's selection and the program's viewable top-level windows by
// title.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace xtest {

// An X server of the test's own; the server picks the display number and
// writes it to a pipe (-displayfd), so nothing is probed.
class XServer {
 public:
  XServer() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(p[0]);
      return;
    }
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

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
      if (viewable && name(kids[i]).rfind(prefix, 0) == 0) ++n;
      if (depth > 1) walk(kids[i], depth - 1, prefix, n);
    }
    std::free(t);
  }
  xcb_connection_t* c_ = nullptr;
};

}  // namespace xtest
