#include "CheckFunc.h"
#include "support/FirebirdFixture.h"

#include <gtest/gtest.h>

#include <QStringList>

// The code under test starts "this program" as its copy worker; in a test run that is the test
// binary, so it answers the worker's switch exactly as the real entry does.
int main(int argc, char** argv)
{
    if (argc >= 2 && QString::fromLocal8Bit(argv[1]) == CopyWorkerSwitch) {
        QStringList arguments;
        for (int i = 2; i < argc; ++i) {
            arguments << QString::fromLocal8Bit(argv[i]);
        }
        return RunCopyWorker(arguments);
    }
    ::testing::InitGoogleTest(&argc, argv);
    velqtest::UsePrivateFirebirdLockFolder();
    return RUN_ALL_TESTS();
}
