#include "metadata/frameIdentifiers.h"

namespace metadata {

// Function-local statics: built on first use, thread-safe, and free of the
// static initialisation order problem for callers in other translation units.
const uniString::utf8 &TIT2() { static const uniString::utf8 id("TIT2"); return id; }
const uniString::utf8 &TPE1() { static const uniString::utf8 id("TPE1"); return id; }
const uniString::utf8 &TALB() { static const uniString::utf8 id("TALB"); return id; }
const uniString::utf8 &TCON() { static const uniString::utf8 id("TCON"); return id; }
const uniString::utf8 &TYER() { static const uniString::utf8 id("TYER"); return id; }
const uniString::utf8 &COMM() { static const uniString::utf8 id("COMM"); return id; }

} // namespace metadata
