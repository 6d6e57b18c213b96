#pragma once
// Percent coding of URL text, query strings, and the URL record that can be
// turned back into request-line and whole-URL text. Every function is pure;
// the byte classes behind them are constant tables, so any thread may call.

#include "platform/utf8.h"

#include <string>
#include <utility>
#include <vector>

// Query parameters in their order, decoded.
typedef std::vector<std::pair<uniString::utf8, uniString::utf8>> queryPairs;
typedef std::vector<std::pair<std::string, std::string>> queryStringPairs;

// Every byte outside A-Z a-z 0-9 "-_.~" becomes "%" and two upper-case hex digits.
std::string urlEncode(const uniString::utf8 &text);
// Only the RFC 2396 excluded and reserved bytes are escaped.
std::string urlEncodeRFC2396(const std::string &text);

// Lenient: "%" and two hex digits give that byte; a broken escape comes out as
// typed, "+" stays "+". Never fails.
uniString::utf8 urlDecode(const std::string &text);
uniString::utf8 urlDecode(const uniString::utf8 &text);
// Strict: "+" is a space; a bad or cut-off escape throws std::runtime_error.
std::string urlDecodeStrict(const std::string &text);

// Splits at "&", each piece at its first "=", both halves decoded leniently.
// An empty piece between two "&" gives an empty pair; a trailing "&" nothing.
void parseQueryString(const std::string &query, queryPairs &pairs);
void parseQueryString(const std::string &query, queryStringPairs &pairs);
queryPairs parseQueryString(const std::string &query);
void queryToList(queryPairs &pairs, const std::string &query);
void queryToList(queryStringPairs &pairs, const std::string &query);

// name[=value] joined by "&"; a pair with an empty value is its name alone.
// Escapes the RFC 2396 excluded and reserved bytes, control bytes and bytes
// of 0x80 and above (a raw CR LF would split the request line).
std::string encodeQuery(const queryPairs &pairs);

class urlComponents {
public:
    class authority {
    public:
        authority() = default;
        authority(const uniString::utf8 &host, const std::string &port, const uniString::utf8 &userInfo)
            : m_host(host), m_port(port), m_userInfo(userInfo) {}

        uniString::utf8 m_host;
        std::string m_port;          // empty: none
        uniString::utf8 m_userInfo;  // empty: none
    };

    urlComponents() = default;
    // scheme "http", no user information, no query.
    urlComponents(const uniString::utf8 &host, const std::string &port, const uniString::utf8 &path);
    urlComponents(const std::string &scheme, const authority &where, const uniString::utf8 &path,
                  const queryPairs &query);

    void setPath(const uniString::utf8 &path) { m_path = path; }

    // The path and query as they go into a request line.
    std::string encodedPathAndQuery() const;
    // [userInfo "@"] host [":" port]; the host goes out as it is.
    std::string authorityText() const;
    std::string toString() const;

    std::string m_scheme;
    authority m_authority;
    uniString::utf8 m_path;   // not encoded
    queryPairs m_query;       // not encoded
};
