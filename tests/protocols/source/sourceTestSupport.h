#pragma once
// Every source and administration test starts with no failed logins
// counted and with wrong passwords answered at once; the tests of the login
// guard set their own delay.
#include "protocols/source/sourceLoginGuard.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sourcetest {

class loginGuardReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        for (sourceLoginGuard *guard : {&sourceLoginGuard::instance(), &sourceLoginGuard::adminInstance()}) {
            guard->clear();
            guard->setRefusalDelay(std::chrono::milliseconds(0));
        }
    }
};

inline bool registerLoginGuardReset()
{
    testing::UnitTest::GetInstance()->listeners().Append(new loginGuardReset);
    return true;
}

inline const bool loginGuardResetRegistered = registerLoginGuardReset();

} // namespace sourcetest
