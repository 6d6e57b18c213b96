#include "admin/authHashActions.h"

// The directory client of this build carries no authhash actions yet:
// nothing is queued and no answer is ever found.
namespace authHashActions {

void run(const uniString::utf8 &, int, const uniString::utf8 &, const textMap &, std::uint32_t) {}

bool find(const uniString::utf8 &, result &, bool)
{
    return false;
}

} // namespace authHashActions
