#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "platform/Environment.h"
#include "support/FirebirdFixture.h"

#include <gtest/gtest.h>

// The code under test starts "this program" as its copy worker and as its conversion worker; in a
// test run that is the test binary, so it answers the workers' switches exactly as the real entry
// does.
int main(int argc, char** argv)
{
    const QStringList arguments = platform::CommandLineArguments();
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(arguments)) {
        return *workerStatus;
    }
    if (const std::optional<int> workerStatus = RunConversionWorkerIfRequested(arguments)) {
        return *workerStatus;
    }
    ::testing::InitGoogleTest(&argc, argv);
    velqtest::UsePrivateFirebirdLockFolder();
    return RUN_ALL_TESTS();
}
