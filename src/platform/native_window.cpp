// The X11 window functions over xcb, speaking EWMH to the window manager.

#include "platform/native_window.h"

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform {
namespace {

// Reply holders that free what xcb allocated.
template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

constexpr std::uint32_t kStateRemove = 0, kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1, kSourcePager = 2;
// WM_NORMAL_HINTS: the flag of its win_gravity field.
constexpr std::uint32_t kSizeHintWinGravity = 1u << 9;
// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr std::uint32_t kMwmHintsFunctions = 1;
constexpr std::uint32_t kMwmFuncMinimize = 8, kMwmFuncClose = 32;
constexpr std::uint16_t kButtonMasks = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;

class X11NativeWindow final : public NativeWindow {
 public:
  ~X11NativeWindow() override {
    if (conn_) xcb_disconnect(conn_);
  }

  bool Available() override {
    std::lock_guard l(mu_);
    return open();
  }

  std::vector<WindowHandle> TopLevelWindows() override {
    std::lock_guard l(mu_);
    std::vector<WindowHandle> out;
    if (!open()) return out;
    std::unordered_set<WindowHandle> seen;
    collect(root_, 0, out, seen);
    return out;
  }

  std::int64_t WindowProcess(WindowHandle w) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return 0;
    auto v = cardinals(xid(w), atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    return v.empty() ? 0 : std::int64_t(v[0]);
  }

  std::string WindowTitle(WindowHandle w) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return "";
    std::string t = text(xid(w), atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (t.empty()) t = text(xid(w), XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    return t;
  }

  std::optional<WinRect> WorkArea() override {
    std::lock_guard l(mu_);
    if (!open()) return std::nullopt;
    auto desk = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    std::uint32_t d = desk.empty() ? 0 : desk[0];
    auto area = cardinals(root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 4 * (d + 1));
    if (area.size() < 4 * (d + 1)) {
      if (area.size() < 4) return std::nullopt;
      d = 0;
    }
    const auto* a = &area[4 * d];
    int x = int(a[0]), y = int(a[1]);
    return WinRect{x, y, x + int(a[2]), y + int(a[3])};
  }

  std::optional<WinRect> ScreenRect() override {
    std::lock_guard l(mu_);
    if (!open()) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    if (!g) return std::nullopt;
    return WinRect{0, 0, int(g->width), int(g->height)};
  }

  std::optional<WinRect> WindowRect(WindowHandle w) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return std::nullopt;
    return outer(xid(w));
  }

  std::optional<WinRect> VisibleFrame(WindowHandle w) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return std::nullopt;
    // A client that draws its own shadow says how wide it is.
    auto shadow = cardinals(xid(w), atom("_GTK_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (shadow.size() < 4) return std::nullopt;
    auto r = outer(xid(w));
    if (!r) return std::nullopt;
    return WinRect{r->left + int(shadow[0]), r->top + int(shadow[2]), r->right - int(shadow[1]),
                   r->bottom - int(shadow[3])};
  }

  std::optional<ScreenPoint> CursorPos() override {
    std::lock_guard l(mu_);
    if (!open()) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    if (!p || !p->same_screen) return std::nullopt;
    return ScreenPoint{p->root_x, p->root_y};
  }

  bool PointerButtonDown() override {
    std::lock_guard l(mu_);
    if (!open()) return false;
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    return p && (p->mask & kButtonMasks) != 0;
  }

  bool Move(WindowHandle w, int x, int y) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return false;
    if (managed(xid(w)) && supported("_NET_MOVERESIZE_WINDOW")) {
      // In the window's own gravity: the window manager keeps the position
      // it is given as a reference point and places the frame from it again
      // in the window's gravity whenever it places the window anew (a change
      // of its decorations, back from full screen). A position given in
      // another gravity holds only until then: a toolkit window of static
      // gravity moved by its frame's corner would end with its client area
      // there, the frame above and left of where it was put, off the top of
      // the screen at the screen's corner.
      std::uint32_t grav = gravity(xid(w));
      ScreenPoint ref = referencePoint(xid(w), grav, x, y);
      std::uint32_t flags = grav | (1u << 8) | (1u << 9) | (kSourcePager << 12);
      message(xid(w), atom("_NET_MOVERESIZE_WINDOW"), {flags, std::uint32_t(ref.x), std::uint32_t(ref.y), 0, 0});
    } else {
      std::array<std::uint32_t, 2> v{std::uint32_t(x), std::uint32_t(y)};
      xcb_configure_window(conn_, xid(w), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v.data());
    }
    return xcb_flush(conn_) > 0;
  }

  bool SetAbove(WindowHandle w, bool on) override { return setState(w, "_NET_WM_STATE_ABOVE", on); }
  bool IsAbove(WindowHandle w) override { return hasState(w, "_NET_WM_STATE_ABOVE"); }

  bool Raise(WindowHandle w) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return false;
    if (managed(xid(w))) {
      // _NET_RESTACK_WINDOW: above every sibling, on behalf of a pager.
      if (!supported("_NET_RESTACK_WINDOW")) return false;
      message(xid(w), atom("_NET_RESTACK_WINDOW"), {kSourcePager, 0, XCB_STACK_MODE_ABOVE, 0, 0});
    } else {
      std::uint32_t mode = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(conn_, xid(w), XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    }
    return xcb_flush(conn_) > 0;
  }

  bool SetSkipTaskbar(WindowHandle w) override {
    return setStates(w, {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}, true);
  }
  bool SkipsTaskbar(WindowHandle w) override { return hasState(w, "_NET_WM_STATE_SKIP_TASKBAR"); }

  bool Activate(WindowHandle w, bool userAction) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0 || !managed(xid(w)) || !supported("_NET_ACTIVE_WINDOW")) return false;
    message(xid(w), atom("_NET_ACTIVE_WINDOW"), {userAction ? kSourcePager : kSourceApplication, XCB_CURRENT_TIME, 0, 0, 0});
    return xcb_flush(conn_) > 0;
  }

  WindowHandle ActiveWindow() override {
    std::lock_guard l(mu_);
    if (!open()) return 0;
    auto v = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    return v.empty() ? 0 : v[0];
  }

  WindowHandle WindowAbove(WindowHandle w) override {
    auto all = TopLevelWindows();
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (all[i] == w) return all[i - 1];
    }
    return 0;
  }

  bool SetDemandsAttention(WindowHandle w, bool on) override {
    return setState(w, "_NET_WM_STATE_DEMANDS_ATTENTION", on);
  }
  bool DemandsAttention(WindowHandle w) override { return hasState(w, "_NET_WM_STATE_DEMANDS_ATTENTION"); }

  bool SetBorderColor(WindowHandle, std::optional<std::uint32_t>) override { return false; }

  bool SetUserMoveResize(WindowHandle w, bool allowed) override {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return false;
    xcb_atom_t hints = atom("_MOTIF_WM_HINTS");
    auto v = cardinals(xid(w), hints, hints, 5);
    v.resize(5, 0);
    if (allowed) {
      v[0] &= ~kMwmHintsFunctions;
      v[1] = 0;
    } else {
      v[0] |= kMwmHintsFunctions;
      v[1] = kMwmFuncMinimize | kMwmFuncClose;
    }
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, xid(w), hints, hints, 32, 5, v.data());
    return xcb_flush(conn_) > 0;
  }

  bool HasWindowManager() override {
    std::lock_guard l(mu_);
    return open() && wmRunning();
  }

  bool AwaitManaged(WindowHandle w, bool managed, std::chrono::milliseconds limit) override {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!open() || w == 0) return false;
        if (!wmRunning()) return !managed;
        if (inCare(xid(w)) == managed) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  static xcb_window_t xid(WindowHandle w) { return xcb_window_t(w); }

  // Opens the connection once; false while there is no usable display.
  bool open() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (tried_) return false;
    tried_ = true;
    if (!std::getenv("DISPLAY")) return false;
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    root_ = it.data->root;
    return true;
  }

  xcb_atom_t atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) atoms_.emplace(name, a);
    return a;
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t count) {
    std::vector<std::uint32_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, count), nullptr));
    if (!r || r->format != 32) return out;
    int n = xcb_get_property_value_length(r.p) / 4;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
    out.assign(v, v + n);
    return out;
  }

  std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return "";
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1024), nullptr));
    if (!r || r->format != 8) return "";
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                       std::size_t(xcb_get_property_value_length(r.p)));
  }

  bool isClient(xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, atom("WM_STATE"), XCB_ATOM_ANY, 0, 0), nullptr));
    if (r && r->type != XCB_ATOM_NONE) return true;
    return !cardinals(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1).empty();
  }

  // Client windows below `parent`, topmost first; the window manager's frames
  // are looked into (a client sits at most a few levels down).
  void collect(xcb_window_t parent, int depth, std::vector<WindowHandle>& out, std::unordered_set<WindowHandle>& seen) {
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!t) return;
    const xcb_window_t* kids = xcb_query_tree_children(t.p);
    int n = xcb_query_tree_children_length(t.p);
    for (int i = n - 1; i >= 0; --i) {
      xcb_window_t k = kids[i];
      if (isClient(k)) {
        if (seen.insert(k).second) out.push_back(k);
      } else if (depth < 3) {
        collect(k, depth + 1, out, seen);
      }
    }
  }

  // The window's gravity (ICCCM WM_NORMAL_HINTS win_gravity; north-west
  // when it names none).
  std::uint32_t gravity(xcb_window_t w) {
    auto hints = cardinals(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
    if (hints.size() < 18 || !(hints[0] & kSizeHintWinGravity) || hints[17] < 1 || hints[17] > 10)
      return XCB_GRAVITY_NORTH_WEST;
    return hints[17];
  }

  // Where the reference point of a window of gravity `grav` is when its
  // frame's outer top-left corner is at (x, y): the place to ask for in
  // that gravity (EWMH: the client's position as if it had no frame, the
  // frame kept at the reference point).
  ScreenPoint referencePoint(xcb_window_t w, std::uint32_t grav, int x, int y) {
    if (grav == XCB_GRAVITY_NORTH_WEST) return {x, y};
    const auto ext = frameExtents(w);
    const int left = int(ext[0]), right = int(ext[1]), top = int(ext[2]), bottom = int(ext[3]);
    switch (grav) {
      case XCB_GRAVITY_STATIC:
        return {x + left, y + top};
      case XCB_GRAVITY_NORTH:
        return {x + (left + right) / 2, y};
      case XCB_GRAVITY_NORTH_EAST:
        return {x + left + right, y};
      case XCB_GRAVITY_WEST:
        return {x, y + (top + bottom) / 2};
      case XCB_GRAVITY_CENTER:
        return {x + (left + right) / 2, y + (top + bottom) / 2};
      case XCB_GRAVITY_EAST:
        return {x + left + right, y + (top + bottom) / 2};
      case XCB_GRAVITY_SOUTH_WEST:
        return {x, y + top + bottom};
      case XCB_GRAVITY_SOUTH:
        return {x + (left + right) / 2, y + top + bottom};
      case XCB_GRAVITY_SOUTH_EAST:
        return {x + left + right, y + top + bottom};
      default:
        return {x, y};
    }
  }

  // The frame's left, right, top and bottom widths (0 until framed).
  std::vector<std::uint32_t> frameExtents(xcb_window_t w) {
    auto ext = cardinals(w, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    ext.resize(4, 0);
    return ext;
  }

  // The client's outer frame: its place on the root less the frame extents.
  std::optional<WinRect> outer(xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!g) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
    if (!t) return std::nullopt;
    const auto ext = frameExtents(w);
    int x = t->dst_x, y = t->dst_y;
    return WinRect{x - int(ext[0]), y - int(ext[2]), x + int(g->width) + int(ext[1]), y + int(g->height) + int(ext[3])};
  }

  bool wmRunning() {
    auto check = cardinals(root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 1);
    if (check.empty() || check[0] == 0) return false;
    auto self = cardinals(check[0], atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 1);
    return !self.empty() && self[0] == check[0];
  }

  bool supported(const char* name) {
    if (!wmRunning()) return false;
    xcb_atom_t a = atom(name);
    for (auto s : cardinals(root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096)) {
      if (s == a) return true;
    }
    return false;
  }

  // The window manager manages the window while it is mapped (ICCCM
  // WM_STATE Normal or Iconic); a withdrawn window keeps its own properties.
  bool managed(xcb_window_t w) {
    if (!wmRunning()) return false;
    xcb_atom_t st = atom("WM_STATE");
    auto v = cardinals(w, st, st, 1);
    return !v.empty() && (v[0] == 1 || v[0] == 3);
  }

  // Managed, or on the way out: unmanaging, the window manager takes the
  // window out of its frame before it is done with it.
  bool inCare(xcb_window_t w) {
    if (managed(w)) return true;
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!tree) return false;
    bool framed = tree->parent != root_;
    std::free(tree);
    return framed;
  }

  void message(xcb_window_t w, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = type;
    std::memcpy(ev.data.data32, data.data(), sizeof(ev.data.data32));
    xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  }

  bool hasState(WindowHandle w, const char* name) {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return false;
    xcb_atom_t a = atom(name);
    for (auto s : cardinals(xid(w), atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 64)) {
      if (s == a) return true;
    }
    return false;
  }

  bool setState(WindowHandle w, const char* name, bool on) { return setStates(w, {name, nullptr}, on); }

  // A mapped window's state changes through the window manager; a withdrawn
  // one (or one without a window manager) carries the property itself.
  bool setStates(WindowHandle w, std::array<const char*, 2> names, bool on) {
    std::lock_guard l(mu_);
    if (!open() || w == 0) return false;
    xcb_atom_t a = atom(names[0]), b = names[1] ? atom(names[1]) : xcb_atom_t(XCB_ATOM_NONE);
    if (managed(xid(w))) {
      message(xid(w), atom("_NET_WM_STATE"), {on ? kStateAdd : kStateRemove, a, b, kSourcePager, 0});
      return xcb_flush(conn_) > 0;
    }
    xcb_atom_t prop = atom("_NET_WM_STATE");
    auto cur = cardinals(xid(w), prop, XCB_ATOM_ATOM, 64);
    std::vector<std::uint32_t> next;
    for (auto s : cur) {
      if (s != a && s != b) next.push_back(s);
    }
    if (on) {
      next.push_back(a);
      if (b != XCB_ATOM_NONE) next.push_back(b);
    }
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, xid(w), prop, XCB_ATOM_ATOM, 32, std::uint32_t(next.size()),
                        next.data());
    // Handled by the server before this returns: the toolkit, mapping the
    // window next, merges its own states into what it reads there.
    auto* sync = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!sync) return false;
    std::free(sync);
    return true;
  }

  std::mutex mu_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool tried_ = false;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

}  // namespace

std::shared_ptr<NativeWindow> OpenNativeWindow() { return std::make_shared<X11NativeWindow>(); }

}  // namespace platform
