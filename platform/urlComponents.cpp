/*
 * Turns URL text into percent-coded form and back, and splits and joins query strings. Encoding
 * runs through escapeWhere, which asks a test for each byte; the tests rest on the constant
 * byteSet tables, so changing a table changes each encoder that uses it. Parsing goes through
 * parseInto, which cuts the query first and decodes the pieces afterwards with the lenient
 * urlDecode. urlComponents holds decoded parts and encodes them only when text is asked for, with
 * a different set of kept bytes for the path, the user information and the query.
 */
#include "platform/urlComponents.h"

#include <array>
#include <stdexcept>

using uniString::utf8;

namespace {

// A set of byte values, fixed at compile time.
class byteSet {
public:
    constexpr byteSet() = default;
    // The members end at the first NUL, so byte 0 can't be put in a set this way.
    constexpr explicit byteSet(const char *members)
    {
        // Without the cast, a char of 0x80 or above could be negative where char is signed and
        // index outside the array.
        for (const char *p = members; *p; ++p)
            m_has[static_cast<unsigned char>(*p)] = true;
    }
    constexpr byteSet operator|(const byteSet &other) const
    {
        byteSet both;
        for (size_t i = 0; i < 256; ++i)
            both.m_has[i] = m_has[i] || other.m_has[i];
        return both;
    }
    constexpr bool has(unsigned char byte) const { return m_has[byte]; }

private:
    std::array<bool, 256> m_has{};
};

constexpr byteSet excluded2396(" \"<>#%{}|\\^[]`");
constexpr byteSet reserved2396(";/?:@&=+$,");
constexpr byteSet mark2396("-_.!~*'()");
constexpr byteSet digits("0123456789");
constexpr byteSet lower("abcdefghijklmnopqrstuvwxyz");
constexpr byteSet upper("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
constexpr byteSet escapeSet = excluded2396 | reserved2396;
constexpr byteSet unreserved2396 = lower | upper | digits | mark2396;
constexpr byteSet unreserved3986("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
// The reserved bytes except "?", which would start the query too early. "%" and "#" are missing as
// well, so a path that is already encoded gets encoded again: "%20" becomes "%2520".
constexpr byteSet pathKeep = unreserved2396 | byteSet("/;:@&=+$,");
// Keeps ":" so that a name and password stay apart, but not "/", "?" or "@", which would end the
// user information early.
constexpr byteSet userInfoKeep = unreserved2396 | byteSet(";:&=+$,");

bool isControlOrHigh(unsigned char byte)
{
    return byte < 0x20 || byte >= 0x7F;
}

template <typename Bytes, typename MustEscape>
std::string escapeWhere(const Bytes &text, MustEscape mustEscape)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // A lower bound only: each escaped byte takes three characters, so the string may still grow.
    out.reserve(text.size());
    for (const auto c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (mustEscape(byte)) {
            out += '%';
            // The high half goes first: 0xE9 gives 14 and 9, hence "%E9".
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string escapeOutside(const utf8 &text, const byteSet &keep)
{
    return escapeWhere(text, [&keep](unsigned char b) { return !keep.has(b); });
}

std::string escapeQueryPart(const utf8 &text)
{
    return escapeWhere(text, [](unsigned char b) { return escapeSet.has(b) || isControlOrHigh(b); });
}

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The query parsers fill pairs of either text type.
utf8 asText(const utf8 &decoded, const utf8 *) { return decoded; }
// The second parameter only selects the overload by its type; parseInto passes a null pointer that
// is never read.
std::string asText(const utf8 &decoded, const std::string *) { return uniString::toStdString(decoded); }

// Replaces what pairs held. Splitting comes before decoding, so "%26" and "%3D" end up as data and
// never as separators. For example "a=1&&b=x=y&" gives ("a", "1"), ("", "") and ("b", "x=y"): the
// last "&" moves start to the end of the query and the loop stops.
template <typename Pairs>
void parseInto(const std::string &query, Pairs &pairs)
{
    typedef typename Pairs::value_type::first_type text;
    const text *kind = nullptr;
    pairs.clear();
    size_t start = 0;
    while (start < query.size()) {
        const size_t amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = piece.find('=');
        // With no "=", eq is npos and substr takes the whole piece as the name; "a" and "a="
        // therefore give the same pair.
        const utf8 name = urlDecode(piece.substr(0, eq));
        const utf8 value = eq == std::string::npos ? utf8() : urlDecode(piece.substr(eq + 1));
        pairs.emplace_back(asText(name, kind), asText(value, kind));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
}

} // namespace

std::string urlEncode(const utf8 &text)
{
    return escapeOutside(text, unreserved3986);
}

std::string urlEncodeRFC2396(const std::string &text)
{
    // Unlike escapeQueryPart, this lets control bytes and bytes of 0x80 and above through
    // unchanged.
    return escapeWhere(text, [](unsigned char b) { return escapeSet.has(b); });
}

// A single pass with at most two held-back characters in pending. "%41" gives 4 * 16 + 1 = 65, the
// letter A, while "%2541" gives "%41", which isn't decoded again.
utf8 urlDecode(const std::string &text)
{
    utf8 out;
    std::string pending;   // "%" and the hex digits seen so far
    int high = 0;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (pending.empty()) {
            if (byte == '%')
                pending = "%";
            else
                out += byte;
            continue;
        }
        const int digit = hexValue(byte);
        if (digit < 0) {
            // The byte that broke the escape never starts a new one.
            out += pending;
            out += byte;
            pending.clear();
        } else if (pending.size() == 1) {
            pending += static_cast<char>(byte);
            high = digit;
        } else {
            out += static_cast<unsigned char>(high * 16 + digit);
            pending.clear();
        }
    }
    // A text that ends inside an escape, such as "ab%4", still has "%4" held back here.
    out += pending;
    return out;
}

utf8 urlDecode(const utf8 &text)
{
    return urlDecode(uniString::toStdString(text));
}

std::string urlDecodeStrict(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            int value = 0;
            for (size_t k = 1; k <= 2; ++k) {
                // Positions in the messages count from 0. "ab%4" fails at 4, the length of the
                // text; "%4G" fails at 2, where the G stands.
                if (i + k >= text.size())
                    throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position "
                                             + std::to_string(text.size()));
                const int digit = hexValue(static_cast<unsigned char>(text[i + k]));
                if (digit < 0)
                    throw std::runtime_error("Bad data encoding. Expected hex digit at position "
                                             + std::to_string(i + k));
                value = value * 16 + digit;
            }
            out += static_cast<char>(value);
            // Skips the two digits; the loop's own step then passes the "%".
            i += 2;
        }
    }
    return out;
}

void parseQueryString(const std::string &query, queryPairs &pairs)
{
    parseInto(query, pairs);
}

void parseQueryString(const std::string &query, queryStringPairs &pairs)
{
    parseInto(query, pairs);
}

queryPairs parseQueryString(const std::string &query)
{
    queryPairs pairs;
    parseInto(query, pairs);
    return pairs;
}

// The same as parseQueryString with the arguments the other way round: the earlier contents of
// pairs are lost here too.
void queryToList(queryPairs &pairs, const std::string &query)
{
    parseInto(query, pairs);
}

void queryToList(queryStringPairs &pairs, const std::string &query)
{
    parseInto(query, pairs);
}

// The pairs ("a", "1 2") and ("b", "") give "a=1%202&b". A space becomes "%20" and a plus "%2B",
// since the lenient decoder leaves "+" as it is.
std::string encodeQuery(const queryPairs &pairs)
{
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[name, value] = pairs[i];
        if (i > 0)
            out += '&';
        out += escapeQueryPart(name);
        if (!value.empty())
            out += "=" + escapeQueryPart(value);
    }
    return out;
}

urlComponents::urlComponents(const utf8 &host, const std::string &port, const utf8 &path)
    : m_scheme("http"), m_authority(host, port, utf8()), m_path(path)
{
}

urlComponents::urlComponents(const std::string &scheme, const authority &where, const utf8 &path,
                             const queryPairs &query)
    : m_scheme(scheme), m_authority(where), m_path(path), m_query(query)
{
}

// An empty path adds nothing, not even a "/", and "?" appears only when there is at least one
// pair.
std::string urlComponents::encodedPathAndQuery() const
{
    std::string out = escapeOutside(m_path, pathKeep);
    if (!m_query.empty())
        out += "?" + encodeQuery(m_query);
    return out;
}

std::string urlComponents::authorityText() const
{
    std::string out;
    if (!m_authority.m_userInfo.empty())
        out = escapeOutside(m_authority.m_userInfo, userInfoKeep) + "@";
    out += uniString::toStdString(m_authority.m_host);
    if (!m_authority.m_port.empty())
        out += ":" + m_authority.m_port;
    return out;
}

std::string urlComponents::toString() const
{
    return m_scheme + "://" + authorityText() + encodedPathAndQuery();
}
