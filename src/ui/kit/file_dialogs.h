#pragma once
// The file and folder dialogs the GUI asks for CSV files and the log folder.
//
// Each operation blocks its caller until the dialog closes, so it is called
// from a task (never the UI thread) and the caller posts the outcome back to
// the UI thread. The dialog itself is the desktop's file dialog as the
// toolkit offers it (the portal's where the platform theme uses one), shown
// on the UI thread without an owner window, so every other window stays
// usable while it is open.
//
// Outcomes (`fileDialogResult`): failed (no dialog could be shown or no path
// came back; the caller opens the toolkit's own dialog instead), ok (the
// path is set and not empty) and cancelled (the caller does nothing).

#include <stop_token>
#include <string>

namespace ui {

enum fileDialogResult : int { kFileDialogFailed = 0, kFileDialogOK = 1, kFileDialogCancelled = 2 };

struct fileDialogOutcome {
  std::string path;
  fileDialogResult result = kFileDialogFailed;
};

// The file filter of both file dialogs.
inline constexpr const char* kCSVFilterName = "CSV 文件";
inline constexpr const char* kCSVFilterPattern = "*.csv";

// A file dialog for a CSV file: `save` asks for a file to write (asking
// before an existing file is replaced, refusing a read-only one, proposing
// `name` and appending ".csv" to a name typed without extension), otherwise
// for an existing file to read. A non-empty title becomes the window title.
// No start folder is set. A stop request closes the dialog and gives failed;
// called on the UI thread it gives failed at once.
fileDialogOutcome showFileDialog(bool save, const std::string& title, const std::string& name,
                                 std::stop_token stop = {});
// showFileDialog(false, title, "").
fileDialogOutcome showSystemFileOpenDialog(const std::string& title, std::stop_token stop = {});
// showFileDialog(true, title, name).
fileDialogOutcome showSystemFileSaveDialog(const std::string& title, const std::string& name,
                                           std::stop_token stop = {});
// A folder dialog opening at `start` when that folder exists (elsewhere it
// opens where the toolkit chooses).
fileDialogOutcome showSystemFolderDialog(const std::string& title, const std::string& start,
                                         std::stop_token stop = {});

}  // namespace ui
