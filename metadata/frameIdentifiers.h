#pragma once
// The ID3v2 frame identifiers that name song fields, shared by the metadata
// conversions and the file-name pattern parser (whose token names they are).

#include "platform/utf8.h"

namespace metadata {

const uniString::utf8 &TIT2(); // title
const uniString::utf8 &TPE1(); // artist
const uniString::utf8 &TALB(); // album
const uniString::utf8 &TCON(); // genre
const uniString::utf8 &TYER(); // year
const uniString::utf8 &COMM(); // comment

} // namespace metadata
