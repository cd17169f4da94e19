#pragma once
// The arrangements of the main window: the stack that holds the current
// page under the overlays (`MainContent`) and the dial page's call row
// (`dialCallRowLayout`: the call button, the second call-centre button and
// the video-call button). UI thread only, except the pure placement.

#include <array>

#include <QLayout>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace ui {

// The call row's minimum size.
inline constexpr QSize kCallRowMin{160, 32};

// Rectangles of the call button, the second button and the video-call button
// in a W x H row (empty for a button that is not arranged).
struct CallRowPlacement {
  QRect call, second, video;
};
CallRowPlacement placeDialCallRow(int w, int h, bool secondVisible, bool videoVisible, QSize videoMin);

// The call row over exactly three widgets: call, second, video.
class DialCallRowLayout : public QLayout {
 public:
  DialCallRowLayout(QWidget* call, QWidget* second, QWidget* video, QWidget* parent);
  ~DialCallRowLayout() override;
  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize minimumSize() const override { return kCallRowMin; }
  QSize sizeHint() const override { return kCallRowMin; }
  void setGeometry(const QRect& r) override;

 private:
  std::array<QLayoutItem*, 3> items_{};
};

// The main window's content: slot 0 the current page, then the overlays
// (the dial suggestions, the tooltip layer), each over the whole area.
// The first control of `page` in Tab order that is shown, enabled and
// takes the keyboard by Tab; null when it has none.
QWidget* firstTabStop(QWidget* page);

class MainContent : public QWidget {
 public:
  explicit MainContent(QWidget* parent = nullptr);
  // Puts `page` into slot 0; the previous page is hidden, not deleted. The
  // keyboard focus never stays on a control of a hidden page: it goes to
  // the new page's first control in Tab order.
  void setPage(QWidget* page);
  QWidget* page() const { return page_; }
  // An overlay over the page, above the earlier ones.
  void addOverlay(QWidget* w);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange();
  QWidget* page_ = nullptr;
  std::vector<QWidget*> overlays_;
};

}  // namespace ui
