/*
 * Answers colour and size names from the application's palette and a few fixed values, and calls
 * registered functions when those answers may have changed. A count of open dialogs chooses
 * between the two sets of values; its steps from 0 to 1 and back notify the same watchers as a
 * palette change does. The count and the watcher list are unlocked globals, so they belong to the
 * UI thread.
 */
#include "ui/kit/theme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>

#include <vector>

namespace ui {

namespace {

class PaletteWatcher;
// Holds no ownership: each watcher enters itself when built and leaves when destroyed, so post()
// is not called on a dead one.
std::vector<PaletteWatcher*> gWatchers;  // UI thread

class PaletteWatcher : public QObject {
 public:
  PaletteWatcher(QObject* owner, std::function<void()> fn) : QObject(owner), fn_(std::move(fn)) {
    // On the application object the filter sees the events of other objects too, hence the check
    // of obj in eventFilter.
    QApplication::instance()->installEventFilter(this);
    gWatchers.push_back(this);
  }
  ~PaletteWatcher() override { std::erase(gWatchers, this); }
  // Queued, like a palette change: the caller finishes its own step first.
  void post() {
    // With the watcher as context, Qt drops the queued call if the watcher is destroyed first.
    QMetaObject::invokeMethod(this, [this] { fn_(); }, Qt::QueuedConnection);
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (obj == QApplication::instance() && e->type() == QEvent::ApplicationPaletteChange) {
      // Posted, so that every widget has its new palette first.
      QMetaObject::invokeMethod(this, [this] { fn_(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

int gDefaultTheme = 0;  // dialogs open (UI thread)

}  // namespace

// A switch between the two themes restyles what is open, as a palette
// change does.
void enterDefaultTheme() {
  // Nested dialogs only raise the count; the values do not change again.
  if (++gDefaultTheme == 1)
    for (auto* w : gWatchers) w->post();
}
void leaveDefaultTheme() {
  // A surplus call is ignored, so the count cannot go below zero.
  if (gDefaultTheme == 0) return;
  if (--gDefaultTheme == 0)
    for (auto* w : gWatchers) w->post();
}
bool defaultThemeActive() { return gDefaultTheme > 0; }

Variant themeVariant() {
  if (!QApplication::instance()) return Variant::Light;
  return QApplication::palette().color(QPalette::Window).lightness() < 128 ? Variant::Dark : Variant::Light;
}

QColor themeColor(std::string_view name) {
  if (name == "separator") {
    // Needs no palette, so it works before the application exists.
    if (!defaultThemeActive()) return QColor(0x8A, 0x8F, 0x98);
    return QApplication::instance() ? QApplication::palette().color(QPalette::Mid) : QColor(204, 204, 204);
  }
  if (name == "error") return QColor(0xE5, 0x39, 0x35);
  if (!QApplication::instance()) return QColor(204, 204, 204);
  QPalette p = QApplication::palette();
  if (name == "background") return p.color(QPalette::Window);
  if (name == "disabled") return p.color(QPalette::Disabled, QPalette::WindowText);
  if (name == "primary") return p.color(QPalette::Highlight);
  if (name == "button") return p.color(QPalette::Button);
  if (name == "inputBorder") return p.color(QPalette::Mid);
  if (name == "overlayBackground")
    return themeVariant() == Variant::Dark ? QColor(0x2E, 0x32, 0x38) : QColor(0xF7, 0xF7, 0xF8);
  if (name == "hover") {
    QColor c = p.color(QPalette::Button);
    return themeVariant() == Variant::Dark ? c.lighter(130) : c.darker(110);
  }
  return p.color(QPalette::WindowText);
}

int themeSize(std::string_view name) {
  // Only these three names differ; the others fall through to the common sizes.
  if (defaultThemeActive()) {
    if (name == "padding") return 6;
    if (name == "inputBorder") return 1;
    if (name == "innerPadding") return 8;
  }
  if (name == "padding") return 4;
  if (name == "inputBorder") return 3;
  if (name == "innerPadding") return 12;
  if (name == "text") return 14;
  if (name == "captionText") return 11;
  if (name == "iconInline") return 20;
  return 4;
}

std::array<std::uint8_t, 4> themeColorNRGBA(std::string_view name) {
  // Checked here as well, because themeColor gives "separator" and "error" their own colours even
  // without an application.
  if (!QApplication::instance()) return {204, 204, 204, 255};
  QColor c = themeColor(name);
  return {std::uint8_t(c.red()), std::uint8_t(c.green()), std::uint8_t(c.blue()), std::uint8_t(c.alpha())};
}

// The owner, as QObject parent, deletes the watcher.
void watchThemeChanges(QObject* owner, std::function<void()> fn) { new PaletteWatcher(owner, std::move(fn)); }

}  // namespace ui
