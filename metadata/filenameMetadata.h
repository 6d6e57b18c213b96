#pragma once
// Takes a file name or stream title apart by a pattern and hands out the
// pieces as tokens keyed by ID3v2 frame identifiers:
//   %N title (TIT2)   %R artist (TPE1)   %A album (TALB)   %G genre (TCON)
//   %Y four-digit year (TYER)   %# digits, not stored   * anything, not stored
//   [ ... ] optional group (not nested)   %% a percent sign   other text literal
//
// Matching runs from the end of the data toward its start, so a literal
// matches its rightmost occurrence: with "%R - %N" the title is what follows
// the last " - ".
//
// One object belongs to one thread at a time; it has no lock.

#include "platform/utf8.h"

#include <map>

class filenameMetadata {
public:
    using tokenMap_t = std::map<uniString::utf8, uniString::utf8>;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;

    // Compiles the pattern. Throws std::runtime_error for a bad pattern and
    // uniString::badUnicodeData for one that is not UTF-8. Tokens stay.
    void setPattern(const uniString::utf8 &pattern);

    // Matches the data against the compiled pattern. On success the tokens
    // are replaced by those found; on failure it throws (std::runtime_error,
    // uniString::badUnicodeData) and the tokens keep what they held.
    void parse(const uniString::utf8 &data);

    const tokenMap_t &getTokens() const;
    size_t countTokens() const;
    // Reading a missing token adds it with the empty text.
    uniString::utf8 &operator[](const uniString::utf8 &id);
    void deleteToken(const uniString::utf8 &id);

    class impl;

private:
    impl *m_impl; // owned
};
