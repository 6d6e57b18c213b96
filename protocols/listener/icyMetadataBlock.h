#pragma once
// The in-band metadata block of the ICY listener protocol: one length byte k,
// then 16 * k bytes holding the metadata text and at least one zero byte.
// A block of the single byte 0 tells the player the text did not change.
//
//   k | S t r e a m T i t l e = ' . . . ' ; \0 \0 ... \0 |   (1 + 16k bytes)
//
// k is one byte, so a text holds at most 255 * 16 - 1 = 4079 bytes.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The fixed text sent while the intro or the backup file plays.
inline constexpr char icyEmptyTitleText[] = "StreamTitle='';";

// Longest text a block can carry (the length byte counts 16-byte units and
// the text needs one zero byte after it).
inline constexpr size_t icyMetadataTextLimit = 255 * 16 - 1;

// A metadata text that holds exactly the one field the server writes: every
// "';" before the text's own closing one becomes "' ;", so a title cannot
// end its StreamTitle early and add fields of its own (a StreamUrl a player
// would open, say). Texts without such a sequence come back unchanged.
uniString::utf8 icySingleFieldText(const uniString::utf8 &text);

// The text as it fits one block: a longer one is cut to the limit, never
// inside a UTF-8 sequence, and keeps its closing "';" when it had one, so the
// player still reads a whole StreamTitle field.
uniString::utf8 fitIcyMetadataText(const uniString::utf8 &text);

// The block for a text that changed: the length byte, the text (fitted as
// above) and the zero padding. An empty text gives the single byte 0.
std::vector<uint8_t> icyMetadataBlock(const uniString::utf8 &text);

// The block for an unchanged text: the single byte 0.
std::vector<uint8_t> icyUnchangedMetadataBlock();

// The title a W3C line names for a metadata text: what stands after its
// first "itle='" up to the next "';"; empty when either is missing.
uniString::utf8 icyTitleOfMetadata(const uniString::utf8 &text);
