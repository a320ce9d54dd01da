// A person at the migration window of the real program: an input plugin that the window library
// loads when QT_QPA_GENERIC_PLUGINS names it. "velqperson:press" presses OK once the window
// shows; "velqperson" only looks. Either way it answers every message box with its OK, and says on
// standard output what it saw and did, one line each: "shown", "pressing OK", "box: <text>".

#include <QApplication>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void Say(const QString& Line)
{
    std::fprintf(stdout, "%s\n", Line.toUtf8().constData());
    std::fflush(stdout);
}

bool InSight(const QWidget* Window)
{
    return Window->isVisible() && Window->windowHandle() != nullptr && Window->windowHandle()->isExposed();
}

class Person : public QObject
{
public:
    explicit Person(bool Presses)
        : m_presses(Presses)
    {
        connect(&m_eyes, &QTimer::timeout, this, &Person::Look);
        m_eyes.start(20);
    }

private:
    void Look()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!InSight(window)) {
                continue;
            }
            if (auto* box = qobject_cast<QMessageBox*>(window)) {
                Say(u"box: "_s + box->text());
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            } else if (window->objectName() == u"frmCheckMain" && !m_saw) {
                m_saw = true;
                Say(u"shown"_s);
                if (auto* ok = window->findChild<QPushButton*>(u"btnOK"_s); m_presses && ok != nullptr) {
                    Say(u"pressing OK"_s);
                    // From a timer of its own: the press runs the steps in a loop of their own, in
                    // which these eyes must go on looking for the message box.
                    QTimer::singleShot(0, ok, [ok] { QTest::mouseClick(ok, Qt::LeftButton); });
                }
            }
        }
    }

    bool m_presses;
    bool m_saw = false;
    QTimer m_eyes;
};

} // namespace

class PersonPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "PersonPlugin.json")

public:
    QObject* create(const QString& Key, const QString& Specification) override
    {
        if (Key.compare(u"velqperson"_s, Qt::CaseInsensitive) != 0) {
            return nullptr;
        }
        return new Person(Specification == u"press"_s);
    }
};

#include "PersonPlugin.moc"
