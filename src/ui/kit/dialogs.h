#pragma once
// The pieces of the GUI's message and confirmation dialogs (the dialogs
// themselves are operations of the GUI controller). UI thread only.

#include <QString>

class QDialog;
class QWidget;

namespace ui {

// The body of a dialog: a word-wrapped label in a fixed cell of `width` x
// the wrapped text's height, so a long text grows in height, never in width.
QWidget* newDialogText(const QString& text, int width, QWidget* parent = nullptr);

// The application uses the toolkit's default theme while `dlg` is open and
// dialTheme again once it is closed (whichever way). Apply just before
// showing the dialog.
void withDialogTheme(QDialog* dlg);

}  // namespace ui
