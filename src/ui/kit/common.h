#pragma once
// What the GUI's source files share: names, sizes and the readers of event
// payloads. Internal to the ui module.

#include <functional>
#include <optional>
#include <string>

#include <QLayout>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "core/records.h"

class QVBoxLayout;
class QWidget;

namespace ui::detail {

using nlohmann::json;

inline constexpr const char* kAppID = "com.ravi.sip-phone";
inline constexpr const char* kMainTitle = "RAVI 软电话";
inline constexpr const char* kCallTitle = "通话面板";
inline constexpr int kPanelW = 260;
inline constexpr int kPanelH = 144;

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Widgets of the call panel that outlive its rows carry this property;
// clearing the rows parks them on the window instead of deleting them.
inline constexpr const char* kPanelKeep = "panelKeep";

// Empties the panel's rows container: kept widgets go back to the window,
// hidden, everything else is deleted.
inline void clearPanelRows(QWidget* rows, QWidget* window) {
  for (QWidget* w : rows->findChildren<QWidget*>()) {
    if (!w->property(kPanelKeep).toBool()) continue;
    w->hide();
    w->setParent(window);
  }
  while (auto* item = rows->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}


// A key of an object payload, read as T; absent when missing or of another type.
inline std::optional<std::string> str(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
inline bool flag(const json& d, const char* key) {
  if (!d.is_object()) return false;
  auto it = d.find(key);
  return it != d.end() && it->is_boolean() && it->get<bool>();
}
inline std::optional<bool> optFlag(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The "call" record of a call event; absent when missing or malformed.
inline std::optional<core::Call> callOf(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find("call");
  if (it == d.end() || !it->is_object()) return std::nullopt;
  try {
    return it->get<core::Call>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A list page of the main window, hidden until shown in the page slot, and
// its header box starting with the top bar whose back button shows the dial
// page.
struct PageShell {
  QWidget* page;
  QWidget* header;
  QVBoxLayout* box;
};
// `right`, when given, sits at the right end of the top bar.
PageShell newPageShell(QWidget* parent, const char* name, const char* title, std::function<void()> onBack,
                       QWidget* right = nullptr);

}  // namespace ui::detail
