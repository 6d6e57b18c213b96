/*
 * Writes the error text and a line feed to standard error.
 */
#include "config/configLog.h"

#include <cstdio>

void logConfigError(const uniString::utf8 &text)
{
    std::fprintf(stderr, "%s\n", text.charData());
}
