#include "support/FirebirdFixture.h"

#include <gtest/gtest.h>

// The workers that the code under test starts are programs of their own, found beside this one.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    velqtest::UsePrivateFirebirdLockFolder();
    return RUN_ALL_TESTS();
}
