/*
 * Checks that known and unknown error numbers both give text.
 */
#include "platform/errnoText.h"

#include <cerrno>
#include <gtest/gtest.h>

TEST(ErrnoText, NamesKnownErrors)
{
    EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
    EXPECT_FALSE(errnoText(-12345).empty());
}
