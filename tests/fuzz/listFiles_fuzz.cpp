// Ban and reserved-IP files of any bytes, loaded into a stream's scope or
// into the server-wide one, and looked up.
#include "core/banList.h"
#include "core/listFile.h"
#include "core/ripList.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    const uniString::utf8 file(fuzzsupport::asFile("fuzz.list", data, size));
    const uint32_t scope = size > 0 ? data[0] % 3 : 0;
    g_banList.load(file, scope);
    g_ripList.load(file, scope);
    uint32_t address = 0;
    parseListAddress(uniString::utf8(data, size < 32 ? size : 32), address);
    g_banList.isBanned(uniString::utf8("10.1.2.3"), scope);
    g_ripList.isReserved(uniString::utf8("10.1.2.3"), scope);
    // Empty again for the next input.
    while (g_banList.remove(uniString::utf8(), 0, scope, true)) {
    }
    while (g_ripList.remove(uniString::utf8(), scope, true)) {
    }
    fuzzsupport::settleLogger();
    return 0;
}
