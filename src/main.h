#pragma once

// The migration window: offers the items that the previous version's folder holds, as ticked
// checkboxes, and migrates the ticked ones when the user presses OK.

#include <QWidget>

#include <memory>

namespace Ui {
class TfrmCheckMain;
}

class TfrmCheckMain : public QWidget
{
    Q_OBJECT

public:
    // Creating the window runs FormCreate, which finds the version folders and may already ask
    // the run to end.
    explicit TfrmCheckMain(QWidget* parent = nullptr);
    ~TfrmCheckMain() override;

    // Enables and ticks the checkbox of each item that Folder (ending with a separator) holds.
    void EnableAvailableItems(const QString& Folder);

    // Whether FormCreate asked the run to end without waiting for the user.
    bool TerminateRequested() const { return m_terminateRequested; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void FormCreate();
    void FormShow();
    void btnOKClick();
    void btnCancelClick();

    void RequestTerminate();
    void ShowPositionedMessage(const QString& Text);
    // Shows how far OK's work is: Done of Total rows of the cache, Total -1 while not known.
    void ShowProgress(qint64 Done, qint64 Total);

    std::unique_ptr<Ui::TfrmCheckMain> ui;
    bool m_terminateRequested = false;
    bool m_busy = false; // the steps of OK are running
};

// The migration window of a window-mode run; empty in silent mode.
extern TfrmCheckMain* frmCheckMain;

// The caption of the program's message boxes: the program file's name up to its first dot, with
// every letter after the first in lower case ("Velqmigrate").
QString ApplicationTitle();
QString ApplicationTitleFor(const QString& ProgramFile);

// The window mode: creates the window as the main window, shows it unless it asked to end at
// once, and runs the application's loop until it ends. Needs a QApplication.
void RunMigrationWindow();
