#pragma once
// Conversions between the three forms a song title travels in:
//   3902 metadata  the XML of framed messages of type 0x3902 (version 2.1),
//                  elements named after ID3v2 frames (TIT2, TPE1, TALB ...);
//   3901 metadata  the XML of framed messages of type 0x3901 (version 2.0),
//                  a song element with name, artist and album;
//   ICY title      StreamTitle='...'; sent in-band to ICY listeners;
// plus the plain "artist - title" text of the song history.
//
// All functions are stateless and may run on any thread. The readers throw
// the XML parser's std::runtime_error for text that is not well-formed XML
// (or that declares entities); a document without the expected elements
// gives empty fields. Every text they take from a document, and every title
// they join, is cut to icyMetadataTextLimit bytes (never inside a UTF-8
// sequence).

#include "platform/utf8.h"

#include <vector>

namespace metadata {

uniString::utf8 metadata3901To3902(const uniString::utf8 &xml);
uniString::utf8 metadata3902To3901(const uniString::utf8 &xml);

// "StreamTitle='" + the non-empty parts joined by " - " + "';"; no escaping.
uniString::utf8 metadata3901ToStreamTitle(const uniString::utf8 &xml); // artist, album, name
uniString::utf8 metadata3902ToStreamTitle(const uniString::utf8 &xml); // TPE1, TIT2

// The song-history entry: TPE1 and TIT2 joined by " - " where both are set.
uniString::utf8 metadata3902ToSongTitle(const uniString::utf8 &xml);

uniString::utf8 metadata3902Encoder(const uniString::utf8 &xml); // /metadata/TENC
uniString::utf8 metadata3902Soon(const uniString::utf8 &xml);    // /metadata/extension/soon
// The coming songs: /metadata/extension/title elements whose seq is above 1.
std::vector<uniString::utf8> metadata3902NextTitles(const uniString::utf8 &xml);

// Metadata built from a file name or a bare title by a file-name pattern
// (the store passes "%N"). They never fail on bad input: a pattern, parse or
// Unicode error is logged and the name itself, cut to its base name, becomes
// the title.
uniString::utf8 metadata3901FromFilename(const uniString::utf8 &name, const uniString::utf8 &pattern);
uniString::utf8 metadata3902FromFilename(const uniString::utf8 &name, const uniString::utf8 &pattern);

} // namespace metadata
