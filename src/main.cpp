#include "main.h"

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "StopRequest.h"
#include "platform/Environment.h"
#include "ui_main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QMargins>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <thread>

using namespace Qt::StringLiterals;

TfrmCheckMain* frmCheckMain = nullptr;

namespace {

// How long OK's work runs before the window shows how far it is.
constexpr int ProgressDelayMs = 1000;

// A fixed single border with only the system menu and its close button, above other windows.
constexpr Qt::WindowFlags WindowFlags = Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
    | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;

const QString WindowFontFamily = u"Segoe UI"_s;

// Where the family is missing, a humanist face of about the same widths keeps the captions inside
// their fixed boxes; failing that, the system's own interface font.
void SubstituteMissingWindowFont()
{
    if (!QFontDatabase::hasFamily(WindowFontFamily)) {
        QFont::insertSubstitutions(WindowFontFamily,
                                   {u"Open Sans"_s, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
    }
}

QFont WindowFont(int PixelSize)
{
    QFont font(WindowFontFamily);
    font.setPixelSize(PixelSize);
    return font;
}

// A fallback drawn wider than Segoe UI (Open Sans through Windows' own font rendering is) would
// wrap the label onto a line below its fixed box; the fallback is then narrowed just enough that
// every line shows, at the same pixel size.
void FitFallbackFont(QLabel* Label)
{
    if (QFontDatabase::hasFamily(WindowFontFamily)) {
        return;
    }
    QFont font = Label->font();
    for (int stretch = QFont::Unstretched; stretch > QFont::SemiCondensed; --stretch) {
        font.setStretch(stretch);
        Label->setFont(font);
        if (Label->heightForWidth(Label->width()) <= Label->height()) {
            return;
        }
    }
}

// The frame as the window system reports it now. The widget's own record of it is kept from the
// first time it was known, which may be before the window manager had finished the frame.
QMargins FrameMargins(const QWidget* Window)
{
    const QWindow* handle = Window->windowHandle();
    return handle != nullptr ? handle->frameMargins() : QMargins();
}

void PlaceFrameInCentre(QWidget* Window)
{
    const QMargins margins = FrameMargins(Window);
    QRect frame = Window->geometry().marginsAdded(margins);
    frame.moveCenter(Window->screen()->geometry().center());
    Window->setGeometry(QRect(frame.topLeft() + QPoint(margins.left(), margins.top()), Window->size()));
}

// A window has no frame until the window manager has put one round it, after it is shown; until
// then only its client area can be centred. This centres the window again whenever the frame
// the window manager reports changes size, and never otherwise, so a window that the user moved
// stays where it was put.
class FrameCentring : public QObject
{
public:
    static constexpr char Name[] = "FrameCentring";

    explicit FrameCentring(QWidget* Window)
        : QObject(Window)
        , m_margins(FrameMargins(Window))
    {
        setObjectName(Name);
        Window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        // The frame's size arrives without an event of its own: it is looked at whenever the
        // window is painted, activated, moved or resized.
        const QEvent::Type type = Event->type();
        if (type == QEvent::Paint || type == QEvent::WindowActivate || type == QEvent::Move || type == QEvent::Resize) {
            auto* window = static_cast<QWidget*>(Watched);
            const QMargins margins = FrameMargins(window);
            if (margins != m_margins) {
                m_margins = margins;
                PlaceFrameInCentre(window);
            }
        }
        return QObject::eventFilter(Watched, Event);
    }

private:
    QMargins m_margins;
};

// Centred as a person sees it: the outer frame, title bar included.
void CentreOnScreen(QWidget* Window)
{
    PlaceFrameInCentre(Window);
    if (Window->findChild<QObject*>(QString::fromLatin1(FrameCentring::Name), Qt::FindDirectChildrenOnly) == nullptr) {
        new FrameCentring(Window);
    }
}

// A message box with one OK button and the application's title, centred on the screen.
class PositionedMessageBox : public QMessageBox
{
public:
    PositionedMessageBox(const QString& Text, QWidget* Parent)
        : QMessageBox(QMessageBox::NoIcon, ApplicationTitle(), Text, QMessageBox::Ok, Parent)
    {
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        // The base settles the box's size and places it over its parent; then it moves.
        QMessageBox::showEvent(event);
        CentreOnScreen(this);
    }
};

void Offer(QCheckBox* Item)
{
    Item->setEnabled(true);
    Item->setChecked(true);
}

} // namespace

TfrmCheckMain::TfrmCheckMain(QWidget* parent)
    : QWidget(parent, WindowFlags)
    , ui(std::make_unique<Ui::TfrmCheckMain>())
{
    ui->setupUi(this);
    // A layout file gives fonts in points only; the window's are pixel sizes.
    SubstituteMissingWindowFont();
    setFont(WindowFont(12));
    for (QWidget* control : std::initializer_list<QWidget*>{ui->Label1, ui->btnOK, ui->btnCancel, ui->chkConfig,
                                                            ui->chkCache, ui->chkRecent}) {
        control->setFont(WindowFont(14));
    }
    FitFallbackFont(ui->Label1);
    connect(ui->btnOK, &QPushButton::clicked, this, &TfrmCheckMain::btnOKClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &TfrmCheckMain::btnCancelClick);
    // The keyboard starts where the tab order does, on OK: a Space typed into the new window
    // presses it rather than unticking the first item.
    ui->btnOK->setFocus(Qt::OtherFocusReason);
    FormCreate();
}

TfrmCheckMain::~TfrmCheckMain()
{
    if (frmCheckMain == this) {
        frmCheckMain = nullptr;
    }
}

void TfrmCheckMain::FormCreate()
{
    const QString tag = LocateVersionFolders();
    if (FileExists(CurrentVersionPath + u"config.xml"_s)) {
        RequestTerminate();
    }
    const QString previous = GetAppDataPath() + MakerFolderName + PathDelim + GetProductKey() + tag + PathDelim;
    if (DirectoryExists(previous)) {
        EnableAvailableItems(previous);
    }
    if (!PreviousVersionFound) {
        RequestTerminate();
    }
}

void TfrmCheckMain::EnableAvailableItems(const QString& Folder)
{
    if (FileExists(Folder + u"config.xml"_s)) {
        Offer(ui->chkConfig);
    }
    if (DirectoryExists(Folder + u"TocCache"_s)) {
        Offer(ui->chkCache);
    }
    if (BookmarksSupported && DirectoryExists(Folder + u"bookmarks"_s)) {
        ui->chkBookmarks->setVisible(true);
        Offer(ui->chkBookmarks);
    }
    if (DirectoryExists(Folder + u"applist"_s)) {
        Offer(ui->chkRecent);
    }
}

void TfrmCheckMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TfrmCheckMain::FormShow()
{
    // The stay-on-top hint is part of the window's flags from its creation: changing the flags of
    // a window that is being shown would hide it and make a new native window.
    CentreOnScreen(this);
}

namespace {

// What the steps of one press of OK came to.
struct StepsResult
{
    bool Closes = false; // the migration is done, here or by another run
    QString Message; // shown before the window closes or stays
};

StepsResult RunSteps(const MigrationItems& Items)
{
    try {
        // Never waited for: the window shows at once that another run holds the lock.
        const MigrationLock lock(0);
        if (!lock.Held()) {
            return {false, u"Another migration of these settings is still running. Try again when it has ended."_s};
        }
        // Another run may have finished the migration while this window was open.
        if (FileExists(CurrentVersionPath + u"config.xml"_s)) {
            return {true, {}};
        }
        // The person sees what failed and can untick it: a press holds the settings back after any
        // failure, and never counts towards giving an item up.
        const MigrationOutcome outcome = MigrateItems(Items, MigrationCaller::WindowPress);
        if (!outcome.Complete()) {
            // Logged already; shown as an error is, and the window stays for another try.
            return {false, FoldLineBreaks(outcome.FirstMessage())};
        }
        return {true, u"The data processing is complete."_s};
    } catch (const MigrationError& error) {
        return {false, FoldLineBreaks(QString::fromStdString(error.Message()))};
    } catch (const std::exception& error) {
        // What a step did not foresee is reported the same way; the window stays usable.
        return {false, FoldLineBreaks(QString::fromLocal8Bit(error.what()))};
    }
}

} // namespace

void TfrmCheckMain::btnOKClick()
{
    setCursor(Qt::WaitCursor);
    const auto restoreCursor = qScopeGuard([this] { unsetCursor(); });
    MigrationItems items;
    items.TocCache = ui->chkCache->isChecked();
    items.AppList = ui->chkRecent->isChecked();
    items.Bookmarks = ui->chkBookmarks->isChecked();
    items.Config = ui->chkConfig->isChecked();

    // The steps run beside the window's thread, which goes on answering the system (a window
    // that does not is offered to be ended) while it ignores the user until they are done. Work
    // that runs longer than a moment shows how far it is.
    StepsResult result;
    {
        m_busy = true;
        qApp->installEventFilter(this);
        QTimer showProgress;
        showProgress.setSingleShot(true);
        connect(&showProgress, &QTimer::timeout, ui->ProgressBar1, &QWidget::show);
        showProgress.start(ProgressDelayMs);
        const auto idle = qScopeGuard([this] {
            qApp->removeEventFilter(this);
            ui->ProgressBar1->hide();
            ui->ProgressBar1->setRange(0, 0);
            m_busy = false;
        });
        ui->ProgressBar1->setRange(0, 0);
        const MigrationProgressListener progress([this](std::int64_t Done, std::int64_t Total) {
            QMetaObject::invokeMethod(
                this, [this, Done, Total] { ShowProgress(Done, Total); }, Qt::QueuedConnection);
        });
        QEventLoop answering;
        std::thread steps([&] {
            result = RunSteps(items);
            QMetaObject::invokeMethod(&answering, &QEventLoop::quit, Qt::QueuedConnection);
        });
        answering.exec();
        // A stop request ends the loop early; the steps then end at their next stop point.
        steps.join();
    }
    if (StopRequested()) {
        // The request to end came while the close button waited for the steps; it is taken now.
        close();
        return;
    }
    if (!result.Message.isEmpty()) {
        ShowPositionedMessage(result.Message);
    }
    if (result.Closes) {
        close();
    }
}

bool TfrmCheckMain::eventFilter(QObject* Watched, QEvent* Event)
{
    // While the steps run, what the user does to the window is dropped, not kept for later.
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ShortcutOverride:
        if (m_busy && Watched->isWidgetType() && (Watched == this || isAncestorOf(static_cast<QWidget*>(Watched)))) {
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(Watched, Event);
}

void TfrmCheckMain::closeEvent(QCloseEvent* event)
{
    // The close button asks the steps to stop: the conversion ends at once, the copies go on by
    // themselves, nothing is written that the next start would not complete. The window closes
    // once the steps have ended.
    if (m_busy) {
        RequestStop();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TfrmCheckMain::ShowProgress(qint64 Done, qint64 Total)
{
    // Only the steps of a press that still runs; a late word after its end changes nothing.
    if (!m_busy) {
        return;
    }
    if (Total <= 0) {
        ui->ProgressBar1->setRange(0, 0);
        return;
    }
    // The bar counts in thousandths, whatever the size of the cache.
    ui->ProgressBar1->setRange(0, 1000);
    ui->ProgressBar1->setValue(static_cast<int>(std::min<qint64>(Done, Total) * 1000 / Total));
}

void TfrmCheckMain::btnCancelClick()
{
    close();
}

void TfrmCheckMain::RequestTerminate()
{
    if (m_terminateRequested) {
        return;
    }
    m_terminateRequested = true;
    // Queued, so that it takes effect once the run loop has started: the loop then ends without
    // waiting for the user.
    QMetaObject::invokeMethod(
        this, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void TfrmCheckMain::ShowPositionedMessage(const QString& Text)
{
    PositionedMessageBox box(Text, this);
    box.exec();
}

QString ApplicationTitle()
{
    return ApplicationTitleFor(platform::ProgramFilePath());
}

QString ApplicationTitleFor(const QString& ProgramFile)
{
    const QString fileName = QFileInfo(ProgramFile).fileName();
    const QString name = fileName.left(fileName.indexOf(u'.'));
    return name.left(1) + name.mid(1).toLower();
}

void RunMigrationWindow()
{
    TfrmCheckMain window;
    frmCheckMain = &window;
    // A run that ends at once never shows the window, not even for a moment.
    if (!window.TerminateRequested()) {
        window.show();
    }
    QApplication::exec();
}
