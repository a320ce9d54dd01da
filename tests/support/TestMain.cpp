#include "CheckFunc.h"
#include "platform/Environment.h"
#include "support/FirebirdFixture.h"

#include <gtest/gtest.h>

// The code under test starts "this program" as its copy worker; in a test run that is the test
// binary, so it answers the worker's switch exactly as the real entry does.
int main(int argc, char** argv)
{
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(platform::CommandLineArguments())) {
        return *workerStatus;
    }
    ::testing::InitGoogleTest(&argc, argv);
    velqtest::UsePrivateFirebirdLockFolder();
    return RUN_ALL_TESTS();
}
