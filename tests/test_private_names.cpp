// Names that are bytes rather than text, and POSIX permission bits: both exist only on POSIX
// systems (Windows names are UTF-16 and carry no modes), so this suite is built there only.

#include "CheckFunc.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using velqtest::SampleUser;

namespace {

TEST(PrivateUser, NamesAndModesPassUnchanged)
{
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    // Qt cannot spell these names to remove them; the system's own tool can.
    const auto cleanUp = qScopeGuard([&] { QProcess::execute(u"rm"_s, {u"-rf"_s, user.Box().AppData()}); });
    const QByteArray previous = QFile::encodeName(user.Previous());
    const QByteArray latin1 = "bookmarks/caf\xe9.bmk";
    const QByteArray shiftJis = "applist/\x83\x65\x83\x58\x83\x67.lst";
    for (const QByteArray& name : {latin1, shiftJis}) {
        const int fd = ::open((previous + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, name.constData(), static_cast<size_t>(name.size())), name.size());
        ::close(fd);
    }
    struct Mode
    {
        const char* name;
        mode_t mode;
    };
    const Mode modes[] = {{"config.xml", 0600},
                          {"bookmarks", 0700},
                          {"applist", 0750},
                          {"applist/recent.lst", 0600},
                          {"bookmarks/manual.bmk", 0640}};
    for (const Mode& m : modes) {
        ASSERT_EQ(::chmod((previous + m.name).constData(), m.mode), 0) << m.name;
    }

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    const QByteArray current = QFile::encodeName(user.Current());
    for (const QByteArray& name : {latin1, shiftJis}) {
        struct stat info = {};
        EXPECT_EQ(::stat((current + name).constData(), &info), 0) << "dropped: " << name.toHex().toStdString();
    }
    for (const Mode& m : modes) {
        struct stat info = {};
        ASSERT_EQ(::stat((current + m.name).constData(), &info), 0) << m.name;
        EXPECT_EQ(info.st_mode & 07777, m.mode) << m.name;
    }
}

} // namespace
