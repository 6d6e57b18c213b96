#include "platform/errnoText.h"

#include <cstring>

namespace {
// GNU strerror_r returns the text (maybe not in buf); XSI returns a status.
[[maybe_unused]] const char *pick(const char *result, const char *) { return result; }
[[maybe_unused]] const char *pick(int status, const char *buf) { return status == 0 ? buf : "Unknown error"; }
} // namespace

std::string errnoText(int errorNumber)
{
    char buf[256] = {0};
    return pick(strerror_r(errorNumber, buf, sizeof(buf)), buf);
}
