// The framed source handler on a socket pair, fed the fuzzer's bytes after a
// version 2 login: its packet reader, the stream configuration, and the data
// phase with metadata reassembly, intro and backup transfers and the store.
#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "protocols/source/protocol_hvan2Source.h"
#include "protocols/source/sourceLoginGuard.h"
#include "tests/fuzz/fuzzSupport.h"

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void setUp()
{
    static const bool ready = [] {
        fuzzsupport::quietLogger();
        g_config.setOption("password", "pw");
        g_config.setOption("yp2", "0");
        // Small rings: each input makes its stream afresh.
        g_config.setOption("fixedbuffersize", "16384");
        g_config.setOption("maxspecialfilesize", "200000");
        sourceLoginGuard::instance().setRefusalDelay(std::chrono::milliseconds(0));
        return true;
    }();
    (void)ready;
}

std::vector<uint8_t> message(uint16_t type, const std::string &payload)
{
    std::vector<uint8_t> out;
    formMessage(payload.data(), payload.size(), type, out);
    return out;
}

// The password as a version 2.1 source sends it: XTEA-enciphered under the
// default key, each 8-byte block as 16 hexadecimal digits.
std::string encipheredPassword()
{
    const char keyText[16] = {'p', 'l', 'u', 'm', 'b', 'o'};
    uint32_t key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = readBigEndian32(reinterpret_cast<const uint8_t *>(keyText) + 4 * i);
    const uint8_t block[8] = {'p', 'w'};
    uint32_t v0 = readBigEndian32(block), v1 = readBigEndian32(block + 4), sum = 0;
    for (int round = 0; round < 32; ++round) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += 0x9E3779B9;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", v0, v1);
    return hex;
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size == 0 || size > 200000)
        return 0;
    fuzzsupport::socketPair pair;
    // The first byte: bit 0, straight on to data transfer; bit 1, version
    // 2.1 (cipher request first, then the enciphered password), which alone
    // carries intro and backup files.
    const bool version21 = data[0] & 2;
    const std::vector<uint8_t> login = version21 ? message(0x1009, std::string("2.1") + '\0')
                                                 : message(0x1001, std::string("2:3:u:pw") + '\0');
    std::vector<uint8_t> input;
    if (version21)
        append(input, message(0x1001, "2.1:3:u:" + encipheredPassword() + '\0'));
    if (data[0] & 1)
        append(input, message(0x1004, ""));
    input.insert(input.end(), data + 1, data + size);
    if (!input.empty() && ::send(pair.peer, input.data(), input.size(), MSG_DONTWAIT) < 0)
        return 0;
    ::shutdown(pair.peer, SHUT_WR);

    sourceLoginGuard::instance().clear();
    auto *source =
        new protocol_hvan2Source(pair.ours, "fuzz", "10.0.0.9", 5000, login.data(), login.size(), !version21);
    pair.ours = -1;
    // Every failure of a source is one of its named texts.
    fuzzsupport::runToEnd(source, pair);
    return 0;
}
