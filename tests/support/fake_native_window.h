/*
 * Keeps the desktop as plain data under one mutex: a test sets it up with Add and the setters, the
 * code under test works on it through the overridden methods, and the test reads the outcome with
 * Get or the recorded lines. Requests that name a window are generally recorded before the window
 * is looked up, so a request for an unknown handle still leaves its line. Waiting for the window
 * manager is the one call that can block, and a test lets it through from another thread.
 */
#pragma once
// A desktop in memory behind platform::NativeWindow: windows with a process,
// a title, an outer frame and their states, a stacking order, a work area,
// a screen and a pointer. Every request is recorded as one line ("move 7
// 100,200", "above 7 on", ...). Thread-safe. Header-only.
//
//   auto fake = std::make_shared<testsupport::FakeNativeWindow>();
//   fake->Add(7, getpid(), "通话面板 - 1001", {0, 0, 260, 144});

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/native_window.h"

namespace testsupport {

class FakeNativeWindow final : public platform::NativeWindow {
 public:
  using Handle = platform::WindowHandle;
  using Rect = platform::WinRect;

  struct Win {
    std::int64_t pid = 0;
    std::string title;
    Rect rect;
    // Unset until SetVisible, and VisibleFrame then answers nullopt just as it does for an unknown
    // window.
    std::optional<Rect> visible;
    bool above = false, skipTaskbar = false, attention = false, moveResize = true;
  };

  // A new window on top of the stacking order.
  void Add(Handle h, std::int64_t pid, std::string title, Rect r) {
    std::lock_guard l(mu_);
    Win w;
    w.pid = pid;
    w.title = std::move(title);
    w.rect = r;
    wins_[h] = std::move(w);
    // Use a handle only once: adding it again replaces the record in wins_ but leaves a second
    // entry here.
    stack_.insert(stack_.begin(), h);
  }
  void Remove(Handle h) {
    std::lock_guard l(mu_);
    wins_.erase(h);
    std::erase(stack_, h);
  }
  void SetTitle(Handle h, std::string t) {
    std::lock_guard l(mu_);
    // Add the window first; for an unknown handle this would create a record that stack_ does not
    // list.
    wins_[h].title = std::move(t);
  }
  void SetVisible(Handle h, Rect r) {
    std::lock_guard l(mu_);
    wins_[h].visible = r;
  }
  void SetWorkArea(std::optional<Rect> r) {
    std::lock_guard l(mu_);
    work_ = r;
  }
  void SetScreen(std::optional<Rect> r) {
    std::lock_guard l(mu_);
    screen_ = r;
  }
  void SetCursor(std::optional<platform::ScreenPoint> p) {
    std::lock_guard l(mu_);
    cursor_ = p;
  }
  void SetButtonDown(bool on) {
    std::lock_guard l(mu_);
    button_ = on;
  }
  // Sets the focus directly, with no recorded line and no check that the window exists.
  void SetActive(Handle h) {
    std::lock_guard l(mu_);
    active_ = h;
  }
  // Whether an activation request moves the focus (a window manager that
  // honours it).
  void SetActivationWorks(bool userOnly) {
    std::lock_guard l(mu_);
    // When true, an Activate without a user action is accepted but leaves the focus where it was.
    activateUserOnly_ = userOnly;
  }
  // Returns a copy, so later requests do not change what the test holds.
  std::optional<Win> Get(Handle h) {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    if (it == wins_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The recorded lines that begin with prefix.
  std::vector<std::string> CallsOf(const std::string& prefix) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& c : calls_) {
      // Matches only at the start of the line. "move 7" also finds "move 70 1,2", and "move" also
      // finds "move-resize 7 on", so end the prefix with a blank.
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

  bool Available() override { return true; }
  std::vector<Handle> TopLevelWindows() override {
    std::lock_guard l(mu_);
    return stack_;
  }
  std::int64_t WindowProcess(Handle h) override {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    return it == wins_.end() ? 0 : it->second.pid;
  }
  std::string WindowTitle(Handle h) override {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    return it == wins_.end() ? "" : it->second.title;
  }
  std::optional<Rect> WorkArea() override {
    std::lock_guard l(mu_);
    return work_;
  }
  std::optional<Rect> ScreenRect() override {
    std::lock_guard l(mu_);
    return screen_;
  }
  std::optional<Rect> WindowRect(Handle h) override {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    if (it == wins_.end()) return std::nullopt;
    return it->second.rect;
  }
  std::optional<Rect> VisibleFrame(Handle h) override {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    if (it == wins_.end()) return std::nullopt;
    return it->second.visible;
  }
  std::optional<platform::ScreenPoint> CursorPos() override {
    std::lock_guard l(mu_);
    return cursor_;
  }
  bool PointerButtonDown() override {
    std::lock_guard l(mu_);
    return button_;
  }
  bool Move(Handle h, int x, int y) override {
    std::lock_guard l(mu_);
    calls_.push_back(fmt::format("move {} {},{}", h, x, y));
    auto it = wins_.find(h);
    if (it == wins_.end()) return false;
    Rect& r = it->second.rect;
    // The offsets are taken before r is overwritten, so the size stays: {0, 0, 260, 144} moved to
    // 100,200 becomes {100, 200, 360, 344}.
    int dx = x - r.left, dy = y - r.top;
    r = {x, y, r.right + dx, r.bottom + dy};
    // The visible frame shifts by the same offset, which keeps its margins to the outer frame.
    if (auto& v = it->second.visible) *v = {v->left + dx, v->top + dy, v->right + dx, v->bottom + dy};
    return true;
  }
  bool SetAbove(Handle h, bool on) override {
    return setFlag(h, "above", on, &Win::above);
  }
  bool IsAbove(Handle h) override { return flag(h, &Win::above); }
  bool Raise(Handle h) override {
    std::lock_guard l(mu_);
    calls_.push_back(fmt::format("raise {}", h));
    if (!wins_.count(h)) return false;
    // Taken out before it goes back in on top, so the window keeps a single place in the order.
    std::erase(stack_, h);
    stack_.insert(stack_.begin(), h);
    return true;
  }
  bool SetSkipTaskbar(Handle h) override { return setFlag(h, "skip-taskbar", true, &Win::skipTaskbar); }
  bool SkipsTaskbar(Handle h) override { return flag(h, &Win::skipTaskbar); }
  bool Activate(Handle h, bool userAction) override {
    std::lock_guard l(mu_);
    calls_.push_back(fmt::format("activate {} {}", h, userAction ? "user" : "app"));
    if (!wins_.count(h)) return false;
    // The result says only that the window exists; check ActiveWindow to see whether the focus
    // moved. The stacking order is not changed.
    if (!activateUserOnly_ || userAction) active_ = h;
    return true;
  }
  Handle ActiveWindow() override {
    std::lock_guard l(mu_);
    return active_;
  }
  Handle WindowAbove(Handle h) override {
    std::lock_guard l(mu_);
    // Starts at 1 because the top window has nothing above it. With the stack {9, 7, 3}, 7 gives
    // 9, while 9 or an unknown handle gives 0.
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (stack_[i] == h) return stack_[i - 1];
    }
    return 0;
  }
  bool SetDemandsAttention(Handle h, bool on) override { return setFlag(h, "attention", on, &Win::attention); }
  bool DemandsAttention(Handle h) override { return flag(h, &Win::attention); }
  bool SetBorderColor(Handle h, std::optional<std::uint32_t> rgb) override {
    std::lock_guard l(mu_);
    // The colour is padded to six digits, so 0xFF is recorded as "#0000FF"; it is not stored in
    // the window.
    calls_.push_back(rgb ? fmt::format("border {} #{:06X}", h, *rgb) : fmt::format("border {} default", h));
    return false;  // as on X11: the window draws it
  }
  bool SetUserMoveResize(Handle h, bool allowed) override { return setFlag(h, "move-resize", allowed, &Win::moveResize); }
  bool HasWindowManager() override { return true; }
  // At once, as a window manager that has already handled the map or unmap;
  // with a late manager only once AnswerLate has let the step through (the
  // call waits its limit for that, as the real one does). Recorded when
  // answered.
  bool AwaitManaged(Handle h, bool managed, std::chrono::milliseconds limit) override {
    std::unique_lock l(mu_);
    if (late_) {
      // The wait releases mu_, which lets AnswerLate in from another thread. An answer given
      // beforehand is counted and lets the call pass at once.
      lateCv_.wait_for(l, limit, [&] { return lateAnswers_ > 0; });
      if (lateAnswers_ == 0) return false;
      // Each answer serves one call. A call that times out uses none and records nothing.
      --lateAnswers_;
    }
    calls_.push_back(fmt::format("await-{} {}", managed ? "managed" : "withdrawn", h));
    return true;
  }
  void SetLateManager(bool on) {
    // Switching this off does not wake a call already waiting; it still needs an answer or its
    // limit.
    std::lock_guard l(mu_);
    late_ = on;
  }
  // The late manager handles the next map or unmap.
  void AnswerLate() {
    std::lock_guard l(mu_);
    ++lateAnswers_;
    // All waiters wake, but they recheck the count under mu_, so one answer releases just one of
    // them.
    lateCv_.notify_all();
  }

 private:
  // Shared by the on/off requests; `what` is the word recorded and `field` the member of Win to
  // set. It takes mu_ itself, so call it without the lock.
  bool setFlag(Handle h, const char* what, bool on, bool Win::*field) {
    std::lock_guard l(mu_);
    calls_.push_back(fmt::format("{} {} {}", what, h, on ? "on" : "off"));
    auto it = wins_.find(h);
    if (it == wins_.end()) return false;
    it->second.*field = on;
    return true;
  }
  bool flag(Handle h, bool Win::*field) {
    std::lock_guard l(mu_);
    auto it = wins_.find(h);
    return it != wins_.end() && it->second.*field;
  }

  // Guards all the members below. It is not recursive, so a method holding it must not call
  // another that locks.
  std::mutex mu_;
  std::condition_variable lateCv_;
  bool late_ = false;
  int lateAnswers_ = 0;
  std::map<Handle, Win> wins_;
  std::vector<Handle> stack_;  // top first
  std::optional<Rect> work_, screen_;
  std::optional<platform::ScreenPoint> cursor_;
  bool button_ = false;
  bool activateUserOnly_ = false;
  // 0 stands for no active window.
  Handle active_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
