#pragma once
// A coloured frame drawn inside a top-level window, where the window manager
// offers no border colour of its own: a child covering the whole window,
// transparent for the mouse, painting a 2 px rectangle along the edges.

#include <cstdint>
#include <optional>

#include <QColor>
#include <QWidget>

namespace ui {

class WindowBorder final : public QWidget {
 public:
  static constexpr int kWidth = 2;

  // Shows the frame in rgb (0xRRGGBB) on the window, or hides it (empty).
  static void Set(QWidget* window, std::optional<std::uint32_t> rgb);
  // The frame of the window, when it has one.
  static WindowBorder* Of(QWidget* window);

  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  explicit WindowBorder(QWidget* window);
  QColor color_;
};

}  // namespace ui
