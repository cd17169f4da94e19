#pragma once
// Reaching the GUI's widgets as a person finds them (offscreen and end to
// end): a window by its title, a page by the title in its top bar, and
// inside them a widget by what it shows (its text, tip, placeholder, icon)
// or by its type and place among its kind.

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <vector>

#include "children.h"
#include "ui/app/app.h"
#include "ui/kit/buttons.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"
#include "ui/kit/wrap_text.h"
#include "ui/main/dial_page.h"
#include "ui/main/dial_suggest.h"
#include "ui/main/main_window.h"
#include "ui/panel/call_panel.h"
#include "ui/panel/call_widgets.h"
#include "ui/panel/party_rows.h"
#include "ui/video/video_surface.h"
#include "ui/video/video_window.h"

namespace uitest {

// The top-level window titled `title`: only a visible one, or with `hidden`
// also one made earlier and hidden now; null when there is none.
inline QWidget* Window(const QString& title, bool hidden = false) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == title && (hidden || w->isVisible())) return w;
  return nullptr;
}

// The first widget of class T below `in` (each parent's children in their
// order, which is the order they were made in unless moved) for which
// `pred` holds; null when there is none.
template <class T, class Pred>
T* Find(const QWidget* in, Pred pred) {
  if (!in) return nullptr;
  for (T* t : ChildrenOf<T>(in))
    if (pred(t)) return t;
  return nullptr;
}
template <class T>
T* First(const QWidget* in) {
  return Find<T>(in, [](T*) { return true; });
}

// A text of ours showing `text` in full.
inline ui::PlainText* TextShowing(const QWidget* in, const QString& text) {
  return Find<ui::PlainText>(in, [&](ui::PlainText* t) { return t->Full() == text; });
}
// A tool button by its tip.
inline QToolButton* ToolButtonTipped(const QWidget* in, const QString& tip) {
  return Find<QToolButton>(in, [&](QToolButton* b) { return b->toolTip() == tip; });
}
// A compact button by its icon (as set, before tinting).
inline ui::CompactButton* ButtonWithIcon(const QWidget* in, const ui::Icon& icon) {
  return Find<ui::CompactButton>(in, [&](ui::CompactButton* b) { return b->iconSource() == icon; });
}

// ---- the main window ----

// A page of the main window by the title of its top bar ("配置", "通信录",
// "通话记录", "在线座席"): in the window's page slot once it has been shown,
// in the window itself before.
inline QWidget* Page(ui::App& gui, const QString& title) {
  QWidget* window = gui.main().mainWindow();
  for (QWidget* slot : {static_cast<QWidget*>(First<ui::MainContent>(window)), window}) {
    if (!slot) continue;
    for (QWidget* p : slot->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!dynamic_cast<ui::DialSuggestLayer*>(p) && TextShowing(p, title)) return p;
  }
  return nullptr;
}
// The dial entry (its placeholder "输入号码或名称…") and the dial page it is on.
inline ui::DialEntry* DialInput(ui::App& gui) { return First<ui::DialEntry>(gui.main().mainWindow()); }
inline QWidget* DialPage(ui::App& gui) {
  auto* e = DialInput(gui);
  return e ? e->parentWidget() : nullptr;
}
// The keypad's twelve keys, "1" to "#" as they read.
inline std::vector<QToolButton*> Keypad(ui::App& gui) {
  std::vector<QToolButton*> out;
  for (auto* b : ChildrenOf<QToolButton>(DialPage(gui)))
    if (b->text().size() == 1 && QString("0123456789*#").contains(b->text())) out.push_back(b);
  return out;
}
// The page buttons by their tips: "通话记录", "通信录", "设置".
inline QToolButton* PageButton(ui::App& gui, const QString& tip) { return ToolButtonTipped(DialPage(gui), tip); }
// The call row under the keypad: the video call button (its camera icon)
// and the row holding it, whose buttons read left to right: the call
// button ("呼叫"), the call-centre's second dial button, the video call.
inline ui::CompactButton* VideoCallButton(ui::App& gui) { return ButtonWithIcon(DialPage(gui), ui::icons().videoOut); }
inline QWidget* CallRow(ui::App& gui) {
  auto* v = VideoCallButton(gui);
  return v ? v->parentWidget() : nullptr;
}
inline ui::CompactButton* CallButton(ui::App& gui) {
  auto b = ChildrenOf<ui::CompactButton>(CallRow(gui));
  return b.size() == 3 ? b[0] : nullptr;
}
inline ui::CompactButton* SecondCallButton(ui::App& gui) {
  auto b = ChildrenOf<ui::CompactButton>(CallRow(gui));
  return b.size() == 3 ? b[1] : nullptr;
}
// The status row's registration text ("未注册", "已注册", ...), the first
// note of the dial page, and its icons left to right: the agent's seat, the
// roster ("在线座席"); then the auto-answer icon in the middle of the top bar.
inline ui::PlainText* RegistrationText(ui::App& gui) {
  auto* n = First<ui::HoverNote>(DialPage(gui));
  return n ? n->text() : nullptr;
}
inline ui::HoverIcon* TopBarIcon(ui::App& gui, std::size_t i) {
  auto icons = ChildrenOf<ui::HoverIcon>(DialPage(gui));
  return i < icons.size() ? icons[i] : nullptr;
}
inline ui::HoverIcon* AgentIcon(ui::App& gui) { return TopBarIcon(gui, 0); }
inline ui::HoverIcon* RosterIcon(ui::App& gui) { return TopBarIcon(gui, 1); }
inline ui::HoverIcon* AutoAnswerIcon(ui::App& gui) { return TopBarIcon(gui, 2); }
// The dial suggestions over the main window's page.
inline ui::DialSuggestLayer* Suggestions(ui::App& gui) { return First<ui::DialSuggestLayer>(gui.main().mainWindow()); }

// The list pages by their titles.
inline QWidget* ContactsPage(ui::App& gui) { return Page(gui, "通信录"); }
inline QWidget* HistoryPage(ui::App& gui) { return Page(gui, "通话记录"); }

// ---- the settings page ----

inline QWidget* SettingsPage(ui::App& gui) { return Page(gui, "配置"); }
inline QScrollArea* SettingsScroll(ui::App& gui) { return First<QScrollArea>(SettingsPage(gui)); }
// The version line at its bottom.
inline ui::PlainText* SettingsVersion(ui::App& gui) {
  return Find<ui::PlainText>(SettingsPage(gui), [](ui::PlainText* t) { return t->objectName() == "settingsVersion"; });
}

// ---- the update bar and popup ----

// The popup, "更新提示" (`hidden`: also while hidden).
inline QWidget* UpdatePopup(bool hidden = false) { return Window("更新提示", hidden); }
// The bar above the call row: a flat button with the offer.
inline QPushButton* UpdateBarButton(ui::App& gui) {
  return Find<QPushButton>(DialPage(gui), [](QPushButton* b) { return b->isFlat(); });
}
inline QWidget* UpdateBar(ui::App& gui) {
  auto* b = UpdateBarButton(gui);
  return b ? b->parentWidget() : nullptr;
}
// The popup's lines top to bottom: 0 the title, 1 the version, 2 the state.
inline ui::WrapText* UpdateLine(std::size_t i) {
  auto lines = ChildrenOf<ui::WrapText>(UpdatePopup(true));
  return i < lines.size() ? lines[i] : nullptr;
}
inline QProgressBar* UpdateProgress() { return First<QProgressBar>(UpdatePopup(true)); }
// Its two buttons: the action ("立即更新", "取消下载", "重试", ...) and, left
// of it, "稍后" (or "关闭").
inline ui::CompactButton* UpdateButton(bool action) {
  auto b = ChildrenOf<ui::CompactButton>(UpdatePopup(true));
  // Made in this order: the action, then the other.
  return b.size() == 2 ? b[action ? 0 : 1] : nullptr;
}

// ---- the call panel ----

// A widget by its accessible name, what a screen reader says of it.
template <class T = QWidget>
T* Named(const QWidget* in, const QString& name) {
  return Find<T>(in, [&](T* w) { return w->accessibleName() == name; });
}
// The panel's own buttons by name: "挂断" (whatever its tip says now),
// "接听", "视频接听", "保持", "视频", and the two level buttons.
inline ui::CompactButton* PanelButton(ui::App& gui, const QString& name) {
  return Named<ui::CompactButton>(gui.panel().callWindow(), name);
}
inline ui::CompactButton* HangupButton(ui::App& gui) { return PanelButton(gui, "挂断"); }
inline ui::CompactButton* AnswerButton(ui::App& gui) { return PanelButton(gui, "接听"); }
inline ui::CompactButton* VideoAnswerButton(ui::App& gui) { return PanelButton(gui, "视频接听"); }
inline ui::CompactButton* HoldButton(ui::App& gui) { return PanelButton(gui, "保持"); }
inline ui::CompactButton* VideoButton(ui::App& gui) { return PanelButton(gui, "视频"); }
inline ui::CompactButton* SpeakerButton(ui::App& gui) { return PanelButton(gui, "扬声器（滚轮调音量，0% 关闭）"); }
inline ui::CompactButton* MicButton(ui::App& gui) { return PanelButton(gui, "麦克风（滚轮调音量，0% 静音）"); }
// The state ("来电", "通话中", ...) and the talk time.
inline ui::PlainText* CallState(ui::App& gui) { return Named<ui::PlainText>(gui.panel().callWindow(), "通话状态"); }
inline ui::PlainText* CallTime(ui::App& gui) { return Named<ui::PlainText>(gui.panel().callWindow(), "通话时长"); }
// The far end's name box and the grip at the top edge.
inline ui::callNameBox* CallName(ui::App& gui) { return First<ui::callNameBox>(gui.panel().callWindow()); }
// A name box's parts: its text (the note on hover), the star of a
// "常用联系人" and the skill-group tag.
inline ui::HoverNote* NameText(const ui::callNameBox* box) { return First<ui::HoverNote>(box); }
inline QWidget* NameStar(const ui::callNameBox* box) { return Named(box, "常用联系人"); }
inline ui::callSkillTag* NameTag(const ui::callNameBox* box) { return First<ui::callSkillTag>(box); }
inline ui::callGrip* CallGrip(ui::App& gui) { return First<ui::callGrip>(gui.panel().callWindow()); }
// The call-centre buttons by name (the tip each first shows; the
// consultation's transfer is "咨询转移"), once the panel has been built.
struct CTIButtonSet {
  ui::CompactButton *consult, *transfer, *conference, *threeWay, *consultTransfer, *finishConsult, *whisper,
      *intervene, *intercept, *addMember, *finishConference;
};
inline CTIButtonSet CTIButtons(ui::App& gui) {
  auto named = [&](const char* name) { return PanelButton(gui, QString::fromUtf8(name)); };
  return {named("咨询"), named("转移"),   named("会议"),     named("三方通话"), named("咨询转移"), named("结束咨询"),
          named("耳语"), named("插话"), named("强拦"), named("添加成员"), named("结束会议")};
}
// How many rows the panel is high, by its fixed height; 0 for another height.
inline int PanelRows(ui::App& gui) {
  QWidget* w = gui.panel().callWindow();
  if (!w) return 0;
  for (int rows = 3; ui::panelHeightFor(rows) <= w->maximumHeight(); ++rows)
    if (ui::panelHeightFor(rows) == w->maximumHeight()) return rows;
  return 0;
}

// ---- the video window ----

// Whether it is on screen, and in full screen.
inline bool VideoShown(ui::App& gui) {
  QWidget* w = gui.video().videoWindow();
  return w && w->isVisible();
}
inline bool VideoFullScreen(ui::App& gui) {
  QWidget* w = gui.video().videoWindow();
  return w && w->isFullScreen();
}
// Its surface: the far end's picture, the preview and the buttons over them.
inline ui::videoSurface* VideoSurface(ui::App& gui) { return First<ui::videoSurface>(gui.video().videoWindow()); }
// Whether the far end's picture shows a frame.
inline bool RemotePictureShown(ui::App& gui) {
  auto* s = VideoSurface(gui);
  return s && s->remote && s->remote->isVisible() && s->remote->image();
}

}  // namespace uitest
