#pragma once
// What the call-centre tests read off the call panel's rows and how they tap
// its buttons (offscreen and end to end).

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <string>
#include <vector>

#include "ui/app/app.h"
#include "ui/panel/call_panel.h"
#include "ui/kit/buttons.h"

namespace uitest {

// A tap: the pointer's release over the middle of the widget.
inline void Tap(QWidget* w) {
  QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent up(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &up);
}

// The visible compact buttons in the panel's rows, all or those with this
// tip. CompactButton has no meta-object of its own: found as widgets, told
// apart by type.
inline std::vector<ui::CompactButton*> RowButtons(ui::App& gui, const QString& tip = {}) {
  std::vector<ui::CompactButton*> out;
  if (!gui.panel().callWindow()) return out;
  for (auto* w : gui.panel().callWindow()->findChildren<QWidget*>()) {
    auto* b = dynamic_cast<ui::CompactButton*>(w);
    if (b && b->isVisibleTo(gui.panel().callWindow()) && (tip.isEmpty() || b->accessibleDescription() == tip)) out.push_back(b);
  }
  return out;
}

inline bool InRows(ui::App& gui, QWidget* w) {
  return w && gui.panel().callWindow() && gui.panel().callWindow()->isAncestorOf(w) && w->isVisibleTo(gui.panel().callWindow());
}

// The numbers of the conference member rows, top to bottom.
inline std::vector<std::string> MemberNumbers(ui::App& gui) {
  std::vector<std::string> out;
  if (!gui.panel().callWindow()) return out;
  for (auto* w : gui.panel().callWindow()->findChildren<QWidget*>())
    if (auto v = w->property("memberNumber"); v.isValid()) out.push_back(v.toString().toStdString());
  return out;
}

}  // namespace uitest
