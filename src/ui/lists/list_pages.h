#pragma once
// The list pages' controller: the contacts, history and agents pages of the
// main window (their state in list_widgets.h, the text rules in list_text.h),
// the row actions and calling from a row, the contacts' row menu, edit
// dialog, deletion and CSV export and import (contact_transfer.h), the
// history's selection, row menu and deletions, and the missed-call notice.
//
// UI thread. Call-log queries, store changes and the CSV transfers run on
// its task group, closed in the destructor before its pages' state goes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/executor.h"
#include "core/bus.h"
#include "core/records.h"
#include "ui/kit/file_dialogs.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/app/post.h"

class QWidget;

namespace ui {

class CompactButton;
class agentsState;
class contactsState;
class historyState;
struct contactEntry;

class ListPages final {
 public:
  ListPages(const Services& svc, GuiState& state, EventRoutes& events, Notices& messages, Pages& pages);
  // The call-centre port, made after the pages.
  void connect(CallCentre& cti);
  ~ListPages();
  ListPages(const ListPages&) = delete;
  ListPages& operator=(const ListPages&) = delete;

  // The pages, built with the main window as pages of `parent` (the agents
  // page on first use).
  void build(QWidget* parent);
  void showAgents();
  void showContacts();
  void showHistory();
  // Reload the page when it is on screen (call ends, address-book and
  // call-log changes).
  void contactsOnCallEnded();
  void historyOnCallEnded();
  // A "cti.result": the agents page takes its "listAgents".
  void agentsOnResult(const nlohmann::json& d);
  // The missed-call notice; `ring` is the time the call rang on screen.
  void notifyMissedCall(const core::Call& call, std::chrono::duration<double> ring);

  // The system file dialogs of the CSV transfer are asked through `hook`
  // instead (tests). Before Start.
  using FileDialogHook =
      std::function<fileDialogOutcome(bool save, const std::string& title, const std::string& name)>;
  void setFileDialogHook(FileDialogHook hook) { fileDialogHook_ = std::move(hook); }

  // ---- what they show (tests, screenshots) ----
  contactsState* contacts() const { return contacts_.get(); }
  historyState* history() const { return history_.get(); }
  agentsState* agents() const { return agents_.get(); }
  // Missed-call notices sent (title, body), newest last.
  const std::vector<std::pair<std::string, std::string>>& notices() const { return notices_; }

 private:
  // The pages' own state and dialogs work on the controller's helpers.
  friend class contactsState;
  friend class historyState;
  friend class agentsState;
  friend class contactEditDialog;

  // The action buttons at the end of a list row (24 px, radius 2, video
  // icon 16 on every page); an empty container when the row gets none.
  QWidget* listRowActions(const std::string& number, std::function<void()> onCall,
                          std::function<void()> onVideoCall, bool isAgent, const std::string& agentStatus, int size,
                          int radius, int iconSize);
  void buildAgentsPage();
  void buildContactsPage();
  void buildHistoryPage();
  void onContactCall(bool video, const core::Contact& c);
  void onHistoryCall(bool video, const core::CallRecord& r);
  struct HistoryText {
    std::string text;
    bool starred = false;
    std::string note;
  };
  HistoryText historyDisplay(const core::CallRecord& r) const;
  QWidget* newContactsRow(contactsState& st, const contactEntry& e);
  QWidget* newHistoryRow(historyState& st, const core::CallRecord& r);
  // Whether the page is the one in the main window's page slot.
  bool listPageShown(const QWidget* page) const;
  // Dials `number` from a row through the dial page's call path; while a
  // call is on, says why it does not.
  void listDial(const std::string& number, const std::string& name, bool video);
  bool listBusy() const;
  void listInfo(const std::string& text);
  // Sends a call-centre action from a page (`button` spins); true when sent.
  bool listCTI(CompactButton* button, const std::string& action, const nlohmann::json& params);
  // A row's call-centre button: the action with the row's number in its
  // dialled form (as the target, or the one member), which then heads the
  // recent dials; a number that cannot be dialled is refused, naming why.
  void rowCTI(CompactButton* button, const std::string& action, bool members, const std::string& rowNumber);
  QWidget* contactsToolbar(contactsState& st);
  QWidget* historyClearButton(historyState& st);
  // Runs `work` as a task of the list pages' group (it posts what it finds
  // to the UI thread); false when the task could not start.
  bool spawnListTask(std::function<void(std::stop_token)> work);
  // Runs `change` (an App call) in such a task; back on the UI thread an
  // error is shown over the main window and success runs `then`.
  void runStoreChange(std::function<base::Status()> change, std::function<void()> then);
  // The system's open (save false) or save dialog for a CSV file; blocks
  // until it closes (or `stop`), so only tasks call it.
  fileDialogOutcome systemFileDialog(bool save, const std::string& title, const std::string& name,
                                     std::stop_token stop);

  const Services& svc_;
  GuiState& state_;
  Notices& messages_;
  Pages& pages_;
  CallCentre* cti_ = nullptr;
  PostTarget posts_;  // the tasks' results
  QWidget* parent_ = nullptr;  // the main window the pages belong to

  std::shared_ptr<contactsState> contacts_;
  QWidget* contactsPage_ = nullptr;
  std::shared_ptr<historyState> history_;
  QWidget* historyPage_ = nullptr;
  std::shared_ptr<agentsState> agents_;
  QWidget* agentsPage_ = nullptr;
  std::vector<std::pair<std::string, std::string>> notices_;  // missed-call notices sent (title, body)
  FileDialogHook fileDialogHook_;
  std::shared_ptr<base::TaskGroup> listTasks_;  // call-log queries, store changes, CSV transfers
};

}  // namespace ui
