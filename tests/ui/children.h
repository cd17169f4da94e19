#pragma once
// Finding our widgets below a widget by their C++ class.

#include <QWidget>

#include <vector>

namespace uitest {

// The widgets below `w` that are of class T. Our widget classes carry no
// meta-object of their own, so findChildren<T*> would match every QWidget
// by QWidget's.
template <class T>
std::vector<T*> ChildrenOf(const QWidget* w) {
  std::vector<T*> out;
  for (auto* c : w->findChildren<QWidget*>())
    if (auto* t = dynamic_cast<T*>(c)) out.push_back(t);
  return out;
}

}  // namespace uitest
