#include "support/VirtualDisplay.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace velqtest {

namespace {

// Whether the X tool ends well on the display of Environment.
bool Succeeds(const QProcessEnvironment& Environment, const QStringList& Arguments)
{
    QProcess info;
    info.setProcessEnvironment(Environment);
    info.start(u"xwininfo"_s, Arguments);
    return info.waitForFinished(60000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0;
}

} // namespace

VirtualDisplay::VirtualDisplay()
{
    for (const char* tool : {"Xvfb", "xwininfo"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            m_error = u"%1 is not installed"_s.arg(QString::fromLatin1(tool));
            return;
        }
    }
    // The server picks a free display and writes its number to standard output. Without
    // -noreset it starts afresh each time its last client leaves, and refuses the clients that
    // come meanwhile: the program's first connection could come just as the check's left.
    m_server.start(
        u"Xvfb"_s,
        {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1024x768x24"_s, u"-nolisten"_s, u"tcp"_s, u"-noreset"_s});
    QByteArray number;
    while (!number.contains('\n') && m_server.waitForReadyRead(60000)) {
        number += m_server.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_error = u"the X server did not start"_s;
        return;
    }
    m_display = u":"_s + QString::fromLatin1(number.trimmed());
    // Until the server answers a client, a program started on it finds no display.
    QDeadlineTimer deadline(60000);
    while (!Answers()) {
        if (deadline.hasExpired() || m_server.state() != QProcess::Running) {
            m_error = u"the X server at %1 does not answer"_s.arg(m_display);
            return;
        }
        m_server.waitForFinished(20);
    }
}

QProcessEnvironment VirtualDisplay::Environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.insert(u"DISPLAY"_s, m_display);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    // The X keyboard library takes atom names with strndup from buffers without a terminating
    // zero, which AddressSanitizer's strict string checks report although strndup stops at n.
    if (environment.contains(u"ASAN_OPTIONS"_s)) {
        environment.insert(u"ASAN_OPTIONS"_s, environment.value(u"ASAN_OPTIONS"_s) + u":strict_string_checks=0"_s);
    }
    return environment;
}

bool VirtualDisplay::Answers() const
{
    return Succeeds(Environment(), {u"-root"_s});
}

bool VirtualDisplay::Shows(const QString& title) const
{
    return Succeeds(Environment(), {u"-name"_s, title});
}

void VirtualDisplay::TakeAway()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished();
    }
}

} // namespace velqtest
