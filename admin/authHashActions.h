#pragma once
// The directory client's queue of authhash actions, as the administration
// uses it: an action is queued under a temporary id and its answer is polled
// for under the same id.
#include "platform/stringUtil.h"
#include "platform/utf8.h"

#include <cstdint>

namespace authHashActions {

// Pending (status 0) until the service answers; sid is the stream the
// action is for.
struct result {
    int action = 0;
    int status = 0;
    uniString::utf8 text;
    std::uint32_t sid = 0;
};

void run(const uniString::utf8 &tempId, int command, const uniString::utf8 &path, const textMap &variables,
         std::uint32_t sid);
bool find(const uniString::utf8 &tempId, result &out, bool erase);

} // namespace authHashActions
