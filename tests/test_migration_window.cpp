// The migration window: the real window under the offscreen platform, against real folders.

#include "main.h"

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "StopRequest.h"
#include "support/FileGate.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <vector>

using namespace Qt::StringLiterals;
using velqtest::CurrentTag;
using velqtest::PreviousTag;

namespace {

// One application object for the whole test program. The window is drawn off screen, so the
// tests need no display.
class WidgetsEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        m_application = std::make_unique<QApplication>(m_argc, m_argv);
    }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[32] = "test_migration_window";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};

[[maybe_unused]] testing::Environment* const Widgets = testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

const QByteArray PreviousConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <general>
    <TocLangSetting>
      <NodeTitleLangFile region="GC" LangIndex="2" LangCode="ar" Reminder="0">system\NodeTitle\GC\ar.xml</NodeTitleLangFile>
    </TocLangSetting>
  </general>
</config>
)";

const QString CompletionMessage = u"The data processing is complete."_s;

// What the previous version's folder holds.
enum Item : unsigned {
    Config = 1,
    TocCache = 2,
    AppList = 4,
    Bookmarks = 8,
    AllItems = Config | TocCache | AppList | Bookmarks,
};

template <typename T> T* Control(const QWidget& window, const char* name)
{
    return window.findChild<T*>(QString::fromLatin1(name));
}

// Ticks or unticks a checkbox as a user does: a click on its box.
void Click(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

void Click(QPushButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Answers every message box that comes up through its own OK button, and keeps what it showed.
class MessageBoxAnswerer
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        bool centredOnScreen = false;
        Qt::CursorShape windowCursor = Qt::ArrowCursor;
    };

    explicit MessageBoxAnswerer(const QWidget& window)
        : m_window(window)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Answer(); });
        m_timer.start(10);
    }

    const std::vector<Seen>& seen() const { return m_seen; }
    QStringList Texts() const
    {
        QStringList texts;
        for (const Seen& box : m_seen) {
            texts << box.text;
        }
        return texts;
    }

private:
    void Answer()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            const QPoint centre = box->screen()->geometry().center();
            m_seen.push_back({box->windowTitle(), box->text(), box->standardButtons(),
                              (box->frameGeometry().center() - centre).manhattanLength() <= 2,
                              m_window.cursor().shape()});
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                QTest::mouseClick(ok, Qt::LeftButton);
            } else {
                box->reject();
            }
        }
    }

    const QWidget& m_window;
    QTimer m_timer;
    std::vector<Seen> m_seen;
};

// Calls RunLoop, which runs the application's loop, and tells whether that loop ended by itself.
// A loop still running long after anything could have ended it is ended here instead.
bool LoopEndsByItself(const std::function<void()>& RunLoop)
{
    bool ended = true;
    QTimer hangGuard;
    hangGuard.setSingleShot(true);
    QObject::connect(&hangGuard, &QTimer::timeout, [&] {
        ended = false;
        QApplication::closeAllWindows();
        QCoreApplication::exit(1);
    });
    hangGuard.start(60000);
    RunLoop();
    return ended;
}

// Runs the application's loop with Action posted into it; true when the loop then ended.
bool LoopEndsAfter(const std::function<void()>& Action)
{
    return LoopEndsByItself([&] {
        QTimer::singleShot(0, Action);
        QApplication::exec();
    });
}

class MigrationWindow : public testing::Test
{
protected:
    // The previous version's folder of this run's product, holding the given items.
    QString MakePrevious(const QString& tag, unsigned items)
    {
        const QString folder = sandbox.VersionFolder(GetProductKey(), tag);
        EXPECT_TRUE(velqtest::MakePath(folder));
        if (items & Config) {
            EXPECT_TRUE(velqtest::WriteFile(folder + u"config.xml"_s, PreviousConfig));
        }
        if (items & TocCache) {
            EXPECT_TRUE(velqtest::MakePath(folder + u"TocCache"_s));
        }
        if (items & AppList) {
            EXPECT_TRUE(velqtest::MakePath(folder + u"applist"_s));
            EXPECT_TRUE(velqtest::WriteFile(folder + u"applist/recent.lst"_s, "/srv/manual.velqx\n"));
        }
        if (items & Bookmarks) {
            EXPECT_TRUE(velqtest::MakePath(folder + u"bookmarks"_s));
            EXPECT_TRUE(velqtest::WriteFile(folder + u"bookmarks/manual.bmk"_s, "chapter 4\n"));
        }
        return folder;
    }

    QString Current() const { return sandbox.VersionFolder(GetProductKey(), GetVersionTag()); }

    // What the current version's folder holds, by name.
    QStringList CurrentEntries() const
    {
        return QDir(Current()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                         QDir::Name);
    }

    static void ShowAndWait(QWidget& window)
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    velqtest::Sandbox sandbox;
};

// ----- Layout -----

struct ControlRow
{
    const char* name;
    const char* kind;
    const char* container;
    QRect geometry;
    int pixelSize;
    bool visible;
    bool enabled;
    bool ticked;
    const char* caption; // nullptr: the control shows none

    friend void PrintTo(const ControlRow& row, std::ostream* os) { *os << row.name; }
};

const char* const Label1Text
    = "User settings and cached data are found from the previous version. They can be migrated to "
      "preserve the same user preferences and speed up the loading process. The migration is "
      "optional. Please select the items you want to migrate.";

class WindowLayout : public MigrationWindow, public testing::WithParamInterface<ControlRow>
{
};

// A previous version whose folder holds none of the items: every control keeps its first state.
TEST_P(WindowLayout, ControlAsDesigned)
{
    const ControlRow& row = GetParam();
    MakePrevious(PreviousTag, 0);
    TfrmCheckMain window;
    ShowAndWait(window);

    const QWidget* control = Control<QWidget>(window, row.name);
    ASSERT_NE(control, nullptr) << row.name;
    EXPECT_STREQ(control->metaObject()->className(), row.kind);
    ASSERT_NE(control->parentWidget(), nullptr);
    EXPECT_EQ(control->parentWidget()->objectName(), QString::fromLatin1(row.container));
    EXPECT_EQ(control->geometry(), row.geometry);

    if (row.caption != nullptr) {
        QString caption;
        if (const auto* label = qobject_cast<const QLabel*>(control)) {
            caption = label->text();
            EXPECT_TRUE(label->wordWrap());
            EXPECT_EQ(label->alignment() & (Qt::AlignVertical_Mask | Qt::AlignHorizontal_Mask),
                      Qt::AlignLeft | Qt::AlignTop);
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
            caption = button->text();
        }
        EXPECT_EQ(caption, QString::fromUtf8(row.caption));
    }

    EXPECT_EQ(control->font().family(), u"Segoe UI"_s);
    EXPECT_EQ(control->font().pixelSize(), row.pixelSize);
    EXPECT_EQ(QFontInfo(control->font()).pixelSize(), row.pixelSize) << "the font drawn is of another size";
    EXPECT_FALSE(control->font().bold());
    EXPECT_FALSE(control->font().italic());

    EXPECT_EQ(control->isVisibleTo(&window), row.visible);
    EXPECT_EQ(control->isEnabled(), row.enabled);
    if (const auto* box = qobject_cast<const QCheckBox*>(control)) {
        EXPECT_EQ(box->isChecked(), row.ticked);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WindowLayout, testing::Values(
    //         name            kind           container       left, top, width, height  px  visible enabled ticked caption
    ControlRow{"Panel1",       "QFrame",      "frmCheckMain", {0,   0,   567, 120},     12, true,   true,   false, nullptr},
    ControlRow{"Label1",       "QLabel",      "Panel1",       {24,  24,  526, 73},      14, true,   true,   false, Label1Text},
    ControlRow{"Panel3",       "QFrame",      "frmCheckMain", {0,   296, 567, 54},      12, true,   true,   false, nullptr},
    ControlRow{"btnOK",        "QPushButton", "Panel3",       {382, 18,  75,  25},      14, true,   true,   false, "OK"},
    ControlRow{"btnCancel",    "QPushButton", "Panel3",       {478, 18,  75,  25},      14, true,   true,   false, "Cancel"},
    ControlRow{"Panel2",       "QFrame",      "frmCheckMain", {0,   120, 567, 176},     12, true,   true,   false, nullptr},
    ControlRow{"chkConfig",    "QCheckBox",   "Panel2",       {76,  1,   373, 17},      14, true,   false,  false, "User settings and preferences"},
    ControlRow{"chkBookmarks", "QCheckBox",   "Panel2",       {76,  112, 97,  17},      12, false,  false,  false, "Bookmarks"},
    ControlRow{"chkCache",     "QCheckBox",   "Panel2",       {76,  37,  373, 17},      14, true,   false,  false, "Table of Contents of applications"},
    ControlRow{"chkRecent",    "QCheckBox",   "Panel2",       {76,  73,  405, 17},      14, true,   false,  false, "Recently opened applications list and their path ocations"}),
    [](const testing::TestParamInfo<ControlRow>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(MigrationWindow, FixedCentredTopmostWindowWithOnlyACloseButton)
{
    MakePrevious(PreviousTag, AllItems);
    TfrmCheckMain window;
    EXPECT_FALSE(window.TerminateRequested());
    ShowAndWait(window);

    EXPECT_EQ(window.windowTitle(), u"Merrow Velq Viewer"_s);
    EXPECT_EQ(window.size(), QSize(567, 350));
    EXPECT_EQ(window.minimumSize(), QSize(567, 350)) << "the window can be resized";
    EXPECT_EQ(window.maximumSize(), QSize(567, 350)) << "the window can be resized";
    EXPECT_EQ(window.font().family(), u"Segoe UI"_s);
    EXPECT_EQ(window.font().pixelSize(), 12);

    for (const Qt::WindowFlags flags : {window.windowFlags(), window.windowHandle()->flags()}) {
        EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::FramelessWindowHint));
    }

    const QPoint offCentre = window.frameGeometry().center() - window.screen()->geometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 2) << "centre at " << offCentre.x() << "," << offCentre.y() << " off";

    for (const char* name : {"btnOK", "btnCancel"}) {
        const auto* button = Control<QPushButton>(window, name);
        EXPECT_FALSE(button->isDefault()) << name;
        EXPECT_FALSE(button->autoDefault()) << name;
    }
}

// The panels keep to their edges and the buttons to the bottom right when the area grows.
TEST_F(MigrationWindow, PanelsAlignedAndButtonsAnchored)
{
    MakePrevious(PreviousTag, 0);
    TfrmCheckMain window;
    window.setFixedSize(667, 400);
    ShowAndWait(window);

    EXPECT_EQ(Control<QWidget>(window, "Panel1")->geometry(), QRect(0, 0, 667, 120));
    EXPECT_EQ(Control<QWidget>(window, "Panel2")->geometry(), QRect(0, 120, 667, 226));
    EXPECT_EQ(Control<QWidget>(window, "Panel3")->geometry(), QRect(0, 346, 667, 54));
    EXPECT_EQ(Control<QWidget>(window, "btnOK")->geometry(), QRect(482, 18, 75, 25));
    EXPECT_EQ(Control<QWidget>(window, "btnCancel")->geometry(), QRect(578, 18, 75, 25));
    EXPECT_EQ(Control<QWidget>(window, "Label1")->geometry(), QRect(24, 24, 526, 73));
    EXPECT_EQ(Control<QWidget>(window, "chkRecent")->geometry(), QRect(76, 73, 405, 17));
}

struct TabRow
{
    const char* label;
    unsigned items;
    QStringList order;

    friend void PrintTo(const TabRow& row, std::ostream* os) { *os << row.label; }
};

class TabOrder : public MigrationWindow, public testing::WithParamInterface<TabRow>
{
};

// The keyboard walks the buttons, then the checkboxes; disabled and hidden ones are passed over.
TEST_P(TabOrder, TabWalksTheControlsInOrder)
{
    const TabRow& row = GetParam();
    MakePrevious(PreviousTag, row.items);
    TfrmCheckMain window;
    ShowAndWait(window);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The window opens with the focus where the tab order starts.
    QStringList visited;
    for (qsizetype i = 0; i < row.order.size(); ++i) {
        visited << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : u"(none)"_s);
        QTest::keyClick(&window, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, row.order);
    EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>(window, "btnOK")) << "focus did not come round";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TabOrder, testing::Values(
    //     label                items     focus order from btnOK
    TabRow{"EverythingOffered", AllItems, {u"btnOK"_s, u"btnCancel"_s, u"chkConfig"_s, u"chkBookmarks"_s, u"chkCache"_s, u"chkRecent"_s}},
    TabRow{"OnlyTocCache",      TocCache, {u"btnOK"_s, u"btnCancel"_s, u"chkCache"_s}}),
    [](const testing::TestParamInfo<TabRow>& info) { return std::string(info.param.label); });
// clang-format on

// ----- What the window offers -----

struct OfferRow
{
    const char* label;
    const char* tag;
    unsigned items;
    unsigned offered; // enabled and ticked
    bool bookmarksVisible;

    friend void PrintTo(const OfferRow& row, std::ostream* os) { *os << row.label; }
};

class OfferedItems : public MigrationWindow, public testing::WithParamInterface<OfferRow>
{
};

TEST_P(OfferedItems, EnabledAndTickedExactlyForWhatIsThere)
{
    const OfferRow& row = GetParam();
    MakePrevious(QString::fromLatin1(row.tag), row.items);
    TfrmCheckMain window;
    EXPECT_FALSE(window.TerminateRequested());

    const struct
    {
        const char* name;
        Item item;
    } boxes[] = {{"chkConfig", Config}, {"chkCache", TocCache}, {"chkRecent", AppList}, {"chkBookmarks", Bookmarks}};
    for (const auto& b : boxes) {
        const auto* box = Control<QCheckBox>(window, b.name);
        const bool offered = (row.offered & b.item) != 0;
        EXPECT_EQ(box->isEnabled(), offered) << b.name;
        EXPECT_EQ(box->isChecked(), offered) << b.name;
    }
    EXPECT_EQ(Control<QCheckBox>(window, "chkBookmarks")->isVisibleTo(&window), row.bookmarksVisible);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, OfferedItems, testing::Values(
    //       label                  tag                        in the folder offered (enabled, ticked)    bookmarks
    OfferRow{"AllOfThePrevious",    VELQ_PREVIOUS_VERSION_TAG, AllItems,     AllItems,                    true},
    OfferRow{"OnlyTocCache",        VELQ_PREVIOUS_VERSION_TAG, TocCache,     TocCache,                    false},
    OfferRow{"Nothing",             VELQ_PREVIOUS_VERSION_TAG, 0,            0,                           false},
    OfferRow{"BookmarksOnly600",    "600",                     Bookmarks,    Bookmarks,                   true},
    OfferRow{"Version592Bookmarks", "592",                     AllItems,     Config | TocCache | AppList, false},
    OfferRow{"Version590Bookmarks", "590",                     Bookmarks,    0,                           false}),
    [](const testing::TestParamInfo<OfferRow>& info) { return std::string(info.param.label); });
// clang-format on

// Items of the wrong kind are not offered: a folder named config.xml, files named like the folders.
TEST_F(MigrationWindow, ItemsOfTheWrongKindAreNotOffered)
{
    const QString previous = MakePrevious(PreviousTag, 0);
    ASSERT_TRUE(velqtest::MakePath(previous + u"config.xml"_s));
    for (const QString& name : {u"TocCache"_s, u"applist"_s, u"bookmarks"_s}) {
        ASSERT_TRUE(velqtest::WriteFile(previous + name, "not a folder"));
    }
    TfrmCheckMain window;
    for (const char* name : {"chkConfig", "chkCache", "chkRecent", "chkBookmarks"}) {
        EXPECT_FALSE(Control<QCheckBox>(window, name)->isEnabled()) << name;
    }
    EXPECT_FALSE(Control<QCheckBox>(window, "chkBookmarks")->isVisibleTo(&window));
}

// ----- Runs that end by themselves -----

struct EndsAtOnceRow
{
    const char* label;
    bool previousVersion;
    bool currentConfig;

    friend void PrintTo(const EndsAtOnceRow& row, std::ostream* os) { *os << row.label; }
};

class EndsWithoutTheUser : public MigrationWindow, public testing::WithParamInterface<EndsAtOnceRow>
{
protected:
    // Sets up the row's folders for the program whose current version's tag is currentTag.
    void Arrange(const QString& currentTag)
    {
        const EndsAtOnceRow& row = GetParam();
        if (row.previousVersion) {
            MakePrevious(PreviousTag, AllItems);
        }
        if (row.currentConfig) {
            const QString current = sandbox.VersionFolder(GetProductKey(), currentTag);
            ASSERT_TRUE(velqtest::MakePath(current));
            ASSERT_TRUE(velqtest::WriteFile(current + u"config.xml"_s, "<config/>\n"));
        }
    }

    QStringList Expected() const { return GetParam().currentConfig ? QStringList{u"config.xml"_s} : QStringList{}; }
};

// Records whether a migration window was ever shown.
class ShowWatcher : public QObject
{
public:
    bool shown = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<TfrmCheckMain*>(watched) != nullptr) {
            shown = true;
        }
        return false;
    }
};

TEST_P(EndsWithoutTheUser, LoopEndsAndTheWindowNeverShows)
{
    Arrange(GetVersionTag());
    ShowWatcher watcher;
    qApp->installEventFilter(&watcher);
    const bool ended = LoopEndsByItself(RunMigrationWindow);
    qApp->removeEventFilter(&watcher);

    EXPECT_TRUE(ended) << "the loop waited for the user";
    EXPECT_FALSE(watcher.shown) << "the window flashed up";
    EXPECT_EQ(frmCheckMain, nullptr);
    EXPECT_EQ(CurrentEntries(), Expected());
}

TEST_P(EndsWithoutTheUser, TheProgramEndsWithExitCodeZero)
{
    Arrange(CurrentTag);
    const auto run = velqtest::RunProgram({}, {u"QT_QPA_PLATFORM=offscreen"_s});
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    const QString current = sandbox.VersionFolder(GetProductKey(), CurrentTag);
    EXPECT_TRUE(QFileInfo(current).isDir());
    EXPECT_EQ(QDir(current).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), Expected());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, EndsWithoutTheUser, testing::Values(
    //            label                       previous version  config.xml already current
    EndsAtOnceRow{"ConfigAlreadyMigrated",    true,             true},
    EndsAtOnceRow{"NoPreviousVersion",        false,            false},
    EndsAtOnceRow{"NeitherPreviousNorNeeded", false,            true}),
    [](const testing::TestParamInfo<EndsAtOnceRow>& info) { return std::string(info.param.label); });
// clang-format on

// ----- The user's answers -----

TEST_F(MigrationWindow, NothingTickedStillCompletesAndEnds)
{
    MakePrevious(PreviousTag, AllItems);
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);

    const bool ended = LoopEndsAfter([&] {
        for (const char* name : {"chkConfig", "chkBookmarks", "chkCache", "chkRecent"}) {
            Click(Control<QCheckBox>(window, name));
        }
        Click(Control<QPushButton>(window, "btnOK"));
    });

    EXPECT_TRUE(ended) << "the program did not end";
    ASSERT_EQ(answerer.seen().size(), 1u) << answerer.Texts().join(u" | ").toStdString();
    const auto& box = answerer.seen().front();
    EXPECT_EQ(box.text, CompletionMessage);
    EXPECT_EQ(box.title, u"test_migration_window"_s);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_TRUE(box.centredOnScreen);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(CurrentEntries().isEmpty()) << CurrentEntries().join(u", ").toStdString();
}

struct CloseRow
{
    const char* label;
    std::function<void(TfrmCheckMain&)> close;

    friend void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.label; }
};

class ClosedWithoutMigrating : public MigrationWindow, public testing::WithParamInterface<CloseRow>
{
};

TEST_P(ClosedWithoutMigrating, ProgramEndsAndNothingIsMigrated)
{
    MakePrevious(PreviousTag, AllItems);
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);

    const bool ended = LoopEndsAfter([&] { GetParam().close(window); });

    EXPECT_TRUE(ended) << "the program did not end";
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(answerer.seen().empty()) << answerer.Texts().join(u" | ").toStdString();
    EXPECT_TRUE(CurrentEntries().isEmpty()) << CurrentEntries().join(u", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedWithoutMigrating,
    testing::Values(CloseRow{"Cancel", [](TfrmCheckMain& w) { Click(Control<QPushButton>(w, "btnCancel")); }},
                    // What the title bar's close button asks of the window.
                    CloseRow{"CloseButton", [](TfrmCheckMain& w) { w.windowHandle()->close(); }}),
    [](const testing::TestParamInfo<CloseRow>& info) { return std::string(info.param.label); });

// ----- A step that fails -----

// Rows of a table of the SQLite cache, or -1 when it cannot be read.
int SqliteRowCount(const QString& path, const char* table)
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> database(raw, &sqlite3_close_v2);
    sqlite3_stmt* statement = nullptr;
    const QByteArray sql = "SELECT count(*) FROM \"" + QByteArray(table) + '"';
    if (opened != SQLITE_OK || sqlite3_prepare_v2(raw, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        return -1;
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(statement, &sqlite3_finalize);
    return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
}

// The steps run beside the window's thread: while a copy is held, the window answers (its loop
// runs, the hourglass shows) but takes no input; then it ends as before.
TEST_F(MigrationWindow, AnswersButTakesNoInputWhileAStepIsHeld)
{
    const QString previous = MakePrevious(PreviousTag, Config | AppList | Bookmarks);
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);
    velqtest::FileGate gate(previous + u"bookmarks/manual.bmk"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
    }
    auto* config = Control<QCheckBox>(window, "chkConfig");
    bool arrived = false;
    bool answered = false;
    bool stillHeld = false;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    bool tickedAfterClick = false;
    QTimer::singleShot(0, [&] {
        arrived = gate.WaitForArrival(120000);
        // Posted while the copy is held: only a window whose loop runs takes it.
        QTimer::singleShot(0, [&] {
            answered = true;
            stillHeld = answerer.seen().empty() && !QFileInfo::exists(Current() + u"bookmarks/manual.bmk"_s);
            cursor = window.cursor().shape();
            Click(config);
            tickedAfterClick = config->isChecked();
            gate.Open();
        });
    });

    Click(Control<QPushButton>(window, "btnOK"));

    EXPECT_TRUE(arrived) << "the copy never reached the bookmark";
    EXPECT_TRUE(answered) << "the window did not answer while the step was held";
    EXPECT_TRUE(stillHeld) << "the steps had ended before the window answered";
    EXPECT_EQ(cursor, Qt::WaitCursor);
    EXPECT_TRUE(tickedAfterClick) << "a click was taken while the steps ran";
    ASSERT_EQ(answerer.seen().size(), 1u) << answerer.Texts().join(u" | ").toStdString();
    EXPECT_EQ(answerer.seen().front().text, CompletionMessage);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(velqtest::ReadFile(Current() + u"bookmarks/manual.bmk"_s), "chapter 4\n");
    EXPECT_TRUE(QFileInfo(Current() + u"config.xml"_s).isFile());
}

// The close button while the steps run asks them to stop: the window closes without a message,
// and the settings file, which would mark the migration done, is not written.
TEST_F(MigrationWindow, TheCloseButtonStopsTheStepsAndEndsTheRun)
{
    const QString previous = MakePrevious(PreviousTag, Config | AppList | Bookmarks);
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);
    velqtest::FileGate gate(previous + u"bookmarks/manual.bmk"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
    }
    bool arrived = false;
    QTimer::singleShot(0, [&] {
        arrived = gate.WaitForArrival(120000);
        QTimer::singleShot(0, [&] { window.windowHandle()->close(); });
    });

    Click(Control<QPushButton>(window, "btnOK"));
    gate.Open();

    EXPECT_TRUE(arrived) << "the copy never reached the bookmark";
    EXPECT_TRUE(StopRequested());
    EXPECT_TRUE(answerer.seen().empty()) << answerer.Texts().join(u" | ").toStdString();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(QFileInfo::exists(Current() + u"config.xml"_s));
}

// Work that runs longer than a moment shows a bar of how far it is, under the checkboxes; the
// bar goes once the work has ended.
TEST_F(MigrationWindow, ALongPressShowsHowFarItIs)
{
    const QString previous = MakePrevious(PreviousTag, Config | AppList | Bookmarks);
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);
    auto* bar = Control<QProgressBar>(window, "ProgressBar1");
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isVisible());
    velqtest::FileGate gate(previous + u"bookmarks/manual.bmk"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
    }
    bool shown = false;
    QTimer::singleShot(0, [&] {
        if (gate.WaitForArrival(120000)) {
            shown = QTest::qWaitFor([&] { return bar->isVisible(); }, 60000);
        }
        gate.Open();
    });

    Click(Control<QPushButton>(window, "btnOK"));

    EXPECT_TRUE(shown) << "the held step showed no progress";
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(answerer.Texts(), QStringList{CompletionMessage});
}

// The keyboard starts on OK: a Space typed into the new window presses it.
TEST_F(MigrationWindow, SpaceOnTheNewWindowPressesOk)
{
    MakePrevious(PreviousTag, Config);
    TfrmCheckMain window;
    ShowAndWait(window);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    MessageBoxAnswerer answerer(window);

    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Space);

    EXPECT_EQ(answerer.Texts(), QStringList{CompletionMessage});
    EXPECT_TRUE(Control<QCheckBox>(window, "chkConfig")->isChecked());
    EXPECT_TRUE(QFileInfo(Current() + u"config.xml"_s).isFile());
}

// An old cache that is not a database: what the engine says of it is the error's own message.
QByteArray NotADatabase()
{
    return QByteArray("not a database, only text\n").repeated(1024);
}

QString NotADatabaseMessage(const QString& Current)
{
    // The file as the person knows it, though the engine was handed a link elsewhere (and on
    // Windows names files in capitals).
    return u"file %1 is not a valid database"_s.arg(QDir::toNativeSeparators(Current + u"TocCache/DBVELQ.FDB"_s));
}

// A failed step is shown with the error's own message; the settings wait, the window stays with
// its ticks, and OK pressed again with the failing item unticked migrates the rest and ends.
// A database client that crashes the engine takes only the conversion worker with it: the window
// shows what happened and stays, with its ticks, for another try.
TEST_F(MigrationWindow, AnEngineThatCrashesIsShownAndTheWindowStays)
{
#ifndef VELQ_BROKEN_CLIENTS
    GTEST_SKIP() << "the program loads the runtime beside it by its full path here";
#else
    const QString previous = MakePrevious(PreviousTag, AllItems);
    ASSERT_TRUE(velqtest::WriteFile(previous + u"TocCache/DBVELQ.FDB"_s, NotADatabase()));
    // The worker the window starts finds this client first.
    velqtest::ScopedEnv client("LD_LIBRARY_PATH", QStringLiteral(VELQ_BROKEN_CLIENTS "/break_at_call"));
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);

    Click(Control<QPushButton>(window, "btnOK"));

    ASSERT_EQ(answerer.seen().size(), 1u) << answerer.Texts().join(u" | ").toStdString();
    EXPECT_TRUE(answerer.seen().front().text.contains(u"the conversion ended unexpectedly (signal"_s))
        << answerer.seen().front().text.toStdString();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(Control<QCheckBox>(window, "chkCache")->isChecked());
    EXPECT_FALSE(QFileInfo::exists(Current() + u"config.xml"_s));
    EXPECT_TRUE(QFileInfo::exists(Current() + u"TocCache/DBVELQ.FDB"_s)) << "the cache was lost";
#endif
}

TEST_F(MigrationWindow, AFailedStepIsShownAndOKAgainWithoutItMigratesTheRest)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    const QString previous = MakePrevious(PreviousTag, AllItems);
    ASSERT_TRUE(velqtest::WriteFile(previous + u"TocCache/DBVELQ.FDB"_s, NotADatabase()));
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);

    Click(Control<QPushButton>(window, "btnOK"));

    ASSERT_EQ(answerer.seen().size(), 1u) << answerer.Texts().join(u" | ").toStdString();
    const auto& fault = answerer.seen().front();
    EXPECT_EQ(fault.text, NotADatabaseMessage(Current()));
    EXPECT_EQ(fault.title, u"test_migration_window"_s);
    EXPECT_EQ(fault.buttons, QMessageBox::Ok);
    EXPECT_TRUE(fault.centredOnScreen);
    EXPECT_EQ(fault.windowCursor, Qt::WaitCursor) << "no hourglass while the steps ran";
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor) << "the hourglass stayed";
    for (const char* name : {"chkConfig", "chkBookmarks", "chkCache", "chkRecent"}) {
        EXPECT_TRUE(Control<QCheckBox>(window, name)->isChecked()) << name;
    }
    // The list and the bookmarks were being copied beside the conversion and may have arrived;
    // the settings, the mark of a finished migration, wait.
    EXPECT_FALSE(QFileInfo::exists(Current() + u"config.xml"_s)) << "the settings were migrated after a failure";
    // The log names the step, and the file once.
    const QString log = QString::fromUtf8(velqtest::ReadFile(sandbox.Profile() + u"Documents/MigrationLog.txt"_s));
    const QString source = QDir::toNativeSeparators(Current() + u"TocCache/DBVELQ.FDB"_s);
    EXPECT_EQ(log.count(u"Error converting TocCache"_s), 1) << log.toStdString();
    EXPECT_EQ(log.count(source, Qt::CaseInsensitive), 1) << log.toStdString();

    const bool ended = LoopEndsAfter([&] {
        Click(Control<QCheckBox>(window, "chkCache"));
        Click(Control<QPushButton>(window, "btnOK"));
    });

    EXPECT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(answerer.Texts(), QStringList({NotADatabaseMessage(Current()), CompletionMessage}));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(velqtest::ReadFile(Current() + u"applist/recent.lst"_s), "/srv/manual.velqx\n");
    EXPECT_EQ(velqtest::ReadFile(Current() + u"bookmarks/manual.bmk"_s), "chapter 4\n");
    EXPECT_TRUE(velqtest::ReadFile(Current() + u"config.xml"_s).contains("region=\"GCC\""));
    EXPECT_FALSE(QFileInfo::exists(Current() + u"TocCache/DBVelq.DB"_s));
}

struct FailingPressRow
{
    const char* label;
    unsigned items;
    // Makes the step fail, given the previous and the current version's folders.
    std::function<bool(const QString&, const QString&)> arrange;
    // What the box says, given the previous and the current version's folders.
    std::function<QString(const QString&, const QString&)> message;

    friend void PrintTo(const FailingPressRow& row, std::ostream* os) { *os << row.label; }
};

class FailingPresses : public MigrationWindow, public testing::WithParamInterface<FailingPressRow>
{
};

// The three-start give-up is for starts with nobody to answer: presses of OK, whatever the failure,
// never count towards it, so the settings never pass over an item the person still sees failing.
TEST_P(FailingPresses, NeverCountTowardsGivingUp)
{
    const FailingPressRow& row = GetParam();
    if (row.items & TocCache) {
        VELQ_SKIP_WITHOUT_FIREBIRD();
    }
    const QString previous = MakePrevious(PreviousTag, row.items);
    ASSERT_TRUE(velqtest::MakePath(Current()));
    ASSERT_TRUE(row.arrange(previous, Current()));
    TfrmCheckMain window;
    ShowAndWait(window);
    MessageBoxAnswerer answerer(window);

    for (int press = 1; press <= MigrationGiveUpStarts + 1; ++press) {
        SCOPED_TRACE(press);
        Click(Control<QPushButton>(window, "btnOK"));

        ASSERT_EQ(answerer.seen().size(), static_cast<std::size_t>(press))
            << answerer.Texts().join(u" | ").toStdString();
        EXPECT_EQ(answerer.seen().back().text, row.message(previous, Current()));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(QFileInfo::exists(Current() + u"config.xml"_s)) << "given up after a press";
        EXPECT_FALSE(QFileInfo::exists(FailureRecordPath())) << "a press was counted";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, FailingPresses, testing::Values(
    // An input that cannot be taken: a start would write the settings at once.
    FailingPressRow{"CacheNotADatabase", Config | TocCache,
        [](const QString& previous, const QString&) {
            return velqtest::WriteFile(previous + u"TocCache/DBVELQ.FDB"_s, NotADatabase()); },
        [](const QString&, const QString& current) { return NotADatabaseMessage(current); }},
    // A destination that fails: a start would count it, and give it up on the third.
    FailingPressRow{"ListDestinationIsAFile", Config | AppList,
        [](const QString&, const QString& current) {
            return velqtest::WriteFile(current + u"applist"_s, "a file where the folder goes"); },
        [](const QString& previous, const QString& current) {
            return u"Error copying applist from %1 to %2: %3"_s.arg(
                QDir::toNativeSeparators(previous + u"applist"_s), QDir::toNativeSeparators(current + u"applist"_s),
                u"some files or folders could not be written (is the disk full?)"_s); }}),
    [](const testing::TestParamInfo<FailingPressRow>& info) { return std::string(info.param.label); });
// clang-format on

// Without config.xml every start migrates again: the steps must give the same result each time.
TEST_F(MigrationWindow, SettingsUntickedThenASecondStartMigratesEverythingOnce)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    const QString previous = MakePrevious(PreviousTag, AllItems);
    QString diagnostics;
    ASSERT_TRUE(velqtest::MakeFirebirdDatabase(
        previous + u"TocCache/DBVELQ.FDB"_s,
        velqtest::TocCacheSourceSchema() + velqtest::GeneratedTocCacheRows(3, 12, 4), &diagnostics))
        << diagnostics.toStdString();
    const QString cache = Current() + u"TocCache/DBVelq.DB"_s;

    for (const bool settingsTicked : {false, true}) {
        SCOPED_TRACE(settingsTicked);
        velqtest::ResetDiscoveryValues();
        TfrmCheckMain window;
        ASSERT_FALSE(window.TerminateRequested());
        ShowAndWait(window);
        MessageBoxAnswerer answerer(window);
        if (!settingsTicked) {
            Click(Control<QCheckBox>(window, "chkConfig"));
        }

        Click(Control<QPushButton>(window, "btnOK"));

        ASSERT_EQ(answerer.Texts(), QStringList({CompletionMessage}));
        EXPECT_EQ(SqliteRowCount(cache, "APPLICATION"), 3);
        EXPECT_EQ(SqliteRowCount(cache, "SEQUENCE"), 12);
        EXPECT_EQ(SqliteRowCount(cache, "SEQUENCE_CURRENT"), 4);
        EXPECT_EQ(QFileInfo::exists(Current() + u"config.xml"_s), settingsTicked);
        EXPECT_EQ(velqtest::ReadFile(Current() + u"applist/recent.lst"_s), "/srv/manual.velqx\n");
        EXPECT_EQ(velqtest::ReadFile(Current() + u"bookmarks/manual.bmk"_s),
                  settingsTicked ? "chapter 5\n" : "chapter 4\n");
        EXPECT_EQ(CurrentEntries(),
                  (QStringList{u"TocCache"_s, u"applist"_s, u"bookmarks"_s}
                   + (settingsTicked ? QStringList{u"config.xml"_s} : QStringList{})));
        // The user changes a bookmark in the old version before the next start.
        ASSERT_TRUE(velqtest::WriteFile(previous + u"bookmarks/manual.bmk"_s, "chapter 5\n"));
    }
}

#ifdef VELQ_PERSON_PLUGIN_PATH

// ----- A request to end from outside -----

struct StopRow
{
    const char* label;
    int signal;
    bool pressesOK; // the signal comes while the steps run; else while the window waits

    friend void PrintTo(const StopRow& row, std::ostream* os) { *os << row.label; }
};

class StopFromOutside : public MigrationWindow, public testing::WithParamInterface<StopRow>
{
};

// The real program, with a person at its window (an input plugin of the window library): a signal
// to end, while a step is held or while the window waits, ends the program with exit code 0 once
// the steps under way have stopped; nothing is shown and the settings wait for the next start.
TEST_P(StopFromOutside, EndsTheProgramOnceTheStepsHaveStopped)
{
    const StopRow& row = GetParam();
    const QString previous = MakePrevious(PreviousTag, Config | AppList | Bookmarks);
    std::optional<velqtest::FileGate> gate;
    if (row.pressesOK) {
        gate.emplace(previous + u"bookmarks/manual.bmk"_s);
        if (!gate->Closed()) {
            GTEST_SKIP() << "cannot hold the copy: " << gate->Error().toStdString();
        }
    }
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.insert(u"QT_PLUGIN_PATH"_s, QStringLiteral(VELQ_PERSON_PLUGIN_PATH));
    environment.insert(u"QT_QPA_GENERIC_PLUGINS"_s, row.pressesOK ? u"velqperson:press"_s : u"velqperson"_s);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELQ_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    const auto said = [&program] { return QString::fromUtf8(program.readAllStandardOutput()); };
    QString seen;

    if (row.pressesOK) {
        ASSERT_TRUE(gate->WaitForArrival(120000))
            << "the steps never reached the bookmarks; the person saw: " << said().toStdString();
    } else {
        while (!seen.contains(u"shown\n"_s) && program.waitForReadyRead(120000)) {
            seen += said();
        }
        ASSERT_TRUE(seen.contains(u"shown\n"_s)) << "the window never showed: " << seen.toStdString();
    }
    ASSERT_EQ(program.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(program.processId()), row.signal);

    // The copy stays held: the program stops waiting for it.
    const bool ended = program.waitForFinished(120000);
    gate.reset();
    velqtest::WaitForCopyWorkers(sandbox.Root());
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    seen += said();
    ASSERT_TRUE(ended) << "the program did not end on the signal; the person saw: " << seen.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(seen.contains(u"pressing OK"_s), row.pressesOK) << seen.toStdString();
    EXPECT_FALSE(seen.contains(u"box: "_s)) << seen.toStdString();
    EXPECT_FALSE(QFileInfo::exists(sandbox.VersionFolder(GetProductKey(), CurrentTag) + u"config.xml"_s));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, StopFromOutside, testing::Values(
    //      label                     signal   while the steps run
    StopRow{"TermWhileAStepIsHeld",   SIGTERM, true},
    StopRow{"IntWhileAStepIsHeld",    SIGINT,  true},
    StopRow{"HupWhileAStepIsHeld",    SIGHUP,  true},
    StopRow{"HupWhileTheWindowWaits", SIGHUP,  false}),
    [](const testing::TestParamInfo<StopRow>& info) { return std::string(info.param.label); });
// clang-format on

#endif

// ----- The message box caption -----

TEST(ApplicationTitle, NameUpToTheFirstDotWithTheRestInLowerCase)
{
    const struct
    {
        const char* programFile;
        const char* title;
    } rows[] = {
        {"/opt/velq/VelqMigrate", "Velqmigrate"}, {"/opt/velq/VelqMigrate.exe", "Velqmigrate"},
        {"/opt/velq.d/VELQ.MIGRATE.EXE", "Velq"}, {"/opt/velq/velqMigrate", "velqmigrate"},
        {"/opt/velq/Ünïcode", "Ünïcode"},         {"/opt/velq/ÜNÏCODE", "Ünïcode"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ApplicationTitleFor(QString::fromUtf8(row.programFile)), QString::fromUtf8(row.title))
            << row.programFile;
    }
}

} // namespace
