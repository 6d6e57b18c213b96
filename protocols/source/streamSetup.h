#pragma once
// The stream settings a framed source or framed relay gathers from its set-up
// messages or reply headers and hands to the stream store.
#include "platform/utf8.h"

#include <cstdint>
#include <string>

struct streamSetup {
    int type = 0;                   // 1: protocol version 2.0, 2: version 2.1
    uniString::utf8 mimeType;
    int32_t maxPayloadSize = 0;
    int32_t avgBitrate = 0;         // bit/s
    int32_t maxBitrate = 0;         // bit/s
    int32_t desiredBufferSize = 0;  // not read by the store
    int32_t minimumBufferSize = 0;  // not read by the store
    uniString::utf8 icyName;
    uniString::utf8 icyGenre;
    uniString::utf8 icyURL;
    int icyPub = 0;                 // 0: not public

    // One "label=value" line per field, joined by "\n", no final line end.
    uniString::utf8 toString() const
    {
        uniString::utf8 out("type=");
        out += type == 1 ? "Halvane" : "Tarnwell 2";
        out += "\nmimeType=" + mimeType;
        out += "\nmaxPayloadSize=" + std::to_string(static_cast<uint32_t>(maxPayloadSize));
        out += "\navgBitrate=" + std::to_string(avgBitrate);
        out += "\nmaxBitrate=" + std::to_string(maxBitrate);
        out += "\ndesiredBufferSize=" + std::to_string(desiredBufferSize);
        out += "\nminimumBufferSize=" + std::to_string(minimumBufferSize);
        out += "\nicyName=" + icyName;
        out += "\nicyGenre=" + icyGenre;
        out += "\nicyURL=" + icyURL;
        out += "\nicyPub=" + std::to_string(icyPub);
        return out;
    }
};
