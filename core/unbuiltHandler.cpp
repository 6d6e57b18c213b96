/*
 * Logs one warning and reports the task as finished; the socket itself isn't touched here.
 */
#include "core/unbuiltHandler.h"

#include "platform/logger.h"

timeSliceResult closeUnbuiltHandler(const uniString::utf8 &logPrefix, const char *protocol)
{
    Qel_logger::postWarning(logPrefix + " " + protocol + " is not available in this build; closing.");
    return timeSliceResult::done();
}
