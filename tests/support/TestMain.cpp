#include "ConversionWorker.h"
#include "platform/Environment.h"
#include "support/FirebirdFixture.h"

#include <gtest/gtest.h>

// The code under test starts "this program" again as its conversion worker; in a test run that is
// the test binary, so it answers the conversion switch exactly as the real entry does. The copy
// worker is a program of its own, found beside this one.
int main(int argc, char** argv)
{
    if (const std::optional<int> workerStatus = RunConversionWorkerIfRequested(platform::CommandLineArguments())) {
        return *workerStatus;
    }
    ::testing::InitGoogleTest(&argc, argv);
    velqtest::UsePrivateFirebirdLockFolder();
    return RUN_ALL_TESTS();
}
