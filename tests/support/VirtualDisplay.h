#pragma once

// A virtual X display of the test's own (Xvfb), for programs started with Environment(). Linux
// only. Ends with the object, or earlier when the test takes it away.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace velqtest {

class VirtualDisplay
{
public:
    // Starts the server on a free display and waits until it answers a client.
    VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { TakeAway(); }

    // Empty when the display is there; else why not (a missing tool, a server that did not start).
    const QString& Error() const { return m_error; }

    // The system's environment with this display and the X platform of the window library.
    QProcessEnvironment Environment() const;

    // Whether a window of that title is on the display.
    bool Shows(const QString& title) const;

    // The server ends at once, as a crashed one would.
    void TakeAway();

private:
    // Whether the server answers a client.
    bool Answers() const;

    QString m_error;
    QString m_display;
    QProcess m_server;
};

} // namespace velqtest
