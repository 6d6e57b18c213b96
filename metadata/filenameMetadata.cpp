#include "metadata/filenameMetadata.h"

#include "metadata/frameIdentifiers.h"
#include "platform/stringUtil.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

// Positions are boundaries between code points, 0 (before the first) to n
// (after the last). A span (high, low) covers the code points from low up to
// high; match() looks only between limit and from (limit <= from) and answers
// (limit, limit) for "not found".

namespace {

using codePoints = uniString::utf32;

struct span {
    size_t high;
    size_t low;
};

span notFound(size_t limit) { return {limit, limit}; }
bool isNotFound(const span &s, size_t limit) { return s.high == limit && s.low == limit; }
size_t width(const span &s) { return s.high > s.low ? s.high - s.low : 0; }

bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Only the six ASCII white-space characters; nothing of 128 or more.
bool isWhite(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code points from low up to high; nothing when the span is empty.
codePoints slice(const codePoints &data, size_t low, size_t high)
{
    codePoints result;
    if (high > low)
        result.assign(data.begin() + low, data.begin() + high);
    return result;
}

codePoints trimmed(const codePoints &text)
{
    size_t first = 0;
    size_t end = text.size();
    while (first < end && isWhite(text[first]))
        ++first;
    while (end > first && isWhite(text[end - 1]))
        --end;
    return slice(text, first, end);
}

codePoints decode(const uniString::utf8 &text)
{
    return uniString::utf8ToUtf32(text, false);
}

uniString::utf8 encode(const codePoints &text)
{
    return uniString::utf32ToUtf8(text, false);
}

} // namespace

class filenameMetadata::impl {
public:
    class parseState;
    class parseState_fixed;
    class parseState_digits;
    class parseState_year;
    class parseState_stringSymbol;
    class parseState_optional;

    using elementList = std::vector<std::unique_ptr<parseState>>;

    void compile(const uniString::utf8 &pattern);
    void match(const uniString::utf8 &data);

    codePoints m_pattern;
    codePoints m_data;
    tokenMap_t m_tokens;
    elementList m_elements; // the compiled pattern, in pattern order

private:
    static void flushLiteral(codePoints &literal, elementList &target);
    static void appendSymbol(uint32_t symbol, codePoints &literal, elementList &target);
    void cutByLookAhead(span &s, size_t cur, std::ptrdiff_t &j);
    uniString::utf8 textForms(std::ptrdiff_t count) const;
    uniString::utf8 dataBefore(size_t cur) const { return encode(slice(m_data, 0, cur)); }
};

class filenameMetadata::impl::parseState {
public:
    virtual ~parseState() = default;
    virtual span match(const codePoints &, size_t from, size_t limit) { return {from, limit}; }
    virtual void store(const codePoints &, const span &) {}
    virtual void commit(tokenMap_t &) const {}
    virtual uniString::utf8 toString() const = 0;
    virtual void reset() {}
    virtual bool isOptional() const { return false; }
    virtual bool isSelfDelimiting() const { return false; }
};

class filenameMetadata::impl::parseState_fixed : public parseState {
public:
    explicit parseState_fixed(codePoints text) : m_text(std::move(text)) {}

    // The occurrence whose end is nearest to from.
    span match(const codePoints &data, size_t from, size_t limit) override
    {
        const size_t m = m_text.size();
        for (size_t end = from; end >= limit + m; --end)
            if (std::equal(m_text.begin(), m_text.end(), data.begin() + (end - m)))
                return {end, end - m};
        return notFound(limit);
    }
    uniString::utf8 toString() const override { return encode(m_text); }
    bool isSelfDelimiting() const override { return true; }

private:
    codePoints m_text; // never empty
};

class filenameMetadata::impl::parseState_digits : public parseState {
public:
    // The rightmost run of digits.
    span match(const codePoints &data, size_t from, size_t limit) override
    {
        size_t p = from;
        while (p > limit && !isDigit(data[p - 1]))
            --p;
        if (p == limit)
            return notFound(limit);
        const size_t high = p;
        while (p > limit && isDigit(data[p - 1]))
            --p;
        return {high, p};
    }
    uniString::utf8 toString() const override { return "%#"; }
};

class filenameMetadata::impl::parseState_year : public parseState {
public:
    // The rightmost four digits of the first run of at least four.
    span match(const codePoints &data, size_t from, size_t limit) override
    {
        size_t count = 0;
        size_t runHigh = from;
        for (size_t p = from; p > limit; --p) {
            if (!isDigit(data[p - 1])) {
                count = 0;
                continue;
            }
            if (count == 0)
                runHigh = p;
            if (++count == 4)
                return {runHigh, runHigh - 4};
        }
        return notFound(limit);
    }
    void store(const codePoints &data, const span &s) override { m_capture = slice(data, s.low, s.high); }
    void commit(tokenMap_t &tokens) const override
    {
        if (!m_capture.empty())
            tokens[metadata::TYER()] = encode(m_capture);
    }
    uniString::utf8 toString() const override { return "%YEAR"; }
    void reset() override { m_capture.clear(); }
    bool isSelfDelimiting() const override { return true; }

private:
    codePoints m_capture;
};

class filenameMetadata::impl::parseState_stringSymbol : public parseState {
public:
    explicit parseState_stringSymbol(uniString::utf8 name) : m_name(std::move(name)) {}

    void store(const codePoints &data, const span &s) override
    {
        if (!m_name.empty())
            m_capture = trimmed(slice(data, s.low, s.high));
    }
    void commit(tokenMap_t &tokens) const override
    {
        if (!m_capture.empty())
            tokens[m_name] = encode(m_capture);
    }
    uniString::utf8 toString() const override { return m_name.empty() ? uniString::utf8("*") : "%" + m_name; }
    void reset() override { m_capture.clear(); }

private:
    uniString::utf8 m_name; // empty for "*"
    codePoints m_capture;
};

class filenameMetadata::impl::parseState_optional : public parseState {
public:
    elementList &children() { return m_children; }

    // Matching stores the children's captures as it goes; storing a span
    // matches again within it so that they hold the captures for that span.
    span match(const codePoints &data, size_t from, size_t limit) override;
    void store(const codePoints &data, const span &s) override { match(data, s.high, s.low); }
    void commit(tokenMap_t &tokens) const override
    {
        for (const auto &child : m_children)
            child->commit(tokens);
    }
    uniString::utf8 toString() const override
    {
        uniString::utf8 text("[");
        for (const auto &child : m_children)
            text += child->toString();
        return text + "]";
    }
    void reset() override
    {
        for (const auto &child : m_children)
            child->reset();
    }
    bool isOptional() const override { return true; }
    bool isSelfDelimiting() const override
    {
        return std::all_of(m_children.begin(), m_children.end(),
                           [](const auto &child) { return child->isSelfDelimiting(); });
    }

private:
    span failed(size_t limit)
    {
        reset();
        return notFound(limit);
    }

    elementList m_children; // never optional themselves
};

// Children are tried from the last to the first. Each must end where the one
// after it began; when one does not, the whole group starts again one
// position further left.
span filenameMetadata::impl::parseState_optional::match(const codePoints &data, size_t from, size_t limit)
{
    reset();
    const size_t m = m_children.size();
    if (m == 0)
        return notFound(limit);
    size_t pos = from;
    size_t start = from;
    size_t current = m; // 1-based index of the child to try
    bool firstTried = true;
    size_t high = from;
    while (current > 0) {
        if (pos == limit)
            return failed(limit);
        parseState &child = *m_children[current - 1];
        span s = child.match(data, pos, limit);
        if (isNotFound(s, limit))
            return failed(limit);
        if (firstTried) {
            high = s.high;
            firstTried = false;
        } else if (s.high != pos) {
            reset();
            pos = --start;
            current = m;
            firstTried = true;
            continue;
        }
        // Like the look-ahead of parse(): an element that swallows all it is
        // given ends where its predecessor in the group begins. An element
        // that finds its own extent is left alone (cutting it would push the
        // separator of "[%R - ]" into the artist), and the cut never passes
        // the span's own high end.
        if (!child.isSelfDelimiting() && width(s) > 1 && current > 1) {
            const span before = m_children[current - 2]->match(data, pos, limit);
            if (before.high > s.low)
                s.low = std::min(before.high, s.high);
        }
        child.store(data, s);
        pos = s.low;
        --current;
    }
    return {high, pos};
}

void filenameMetadata::impl::flushLiteral(codePoints &literal, elementList &target)
{
    if (!literal.empty())
        target.push_back(std::make_unique<parseState_fixed>(literal));
    literal.clear();
}

void filenameMetadata::impl::appendSymbol(uint32_t symbol, codePoints &literal, elementList &target)
{
    auto flushAndAppend = [&](std::unique_ptr<parseState> element) {
        flushLiteral(literal, target);
        target.push_back(std::move(element));
    };
    switch (symbol) {
    case '%': literal.push_back('%'); return;
    case '#': flushAndAppend(std::make_unique<parseState_digits>()); return;
    case 'Y': flushAndAppend(std::make_unique<parseState_year>()); return;
    case 'A': flushAndAppend(std::make_unique<parseState_stringSymbol>(metadata::TALB())); return;
    case 'G': flushAndAppend(std::make_unique<parseState_stringSymbol>(metadata::TCON())); return;
    case 'N': flushAndAppend(std::make_unique<parseState_stringSymbol>(metadata::TIT2())); return;
    case 'R': flushAndAppend(std::make_unique<parseState_stringSymbol>(metadata::TPE1())); return;
    default: break;
    }
    const std::string shown = symbol >= '0' && symbol <= 'z' ? std::string(1, static_cast<char>(symbol))
                                                              : toString(symbol);
    throw std::runtime_error("Unknown symbol %" + shown);
}

void filenameMetadata::impl::compile(const uniString::utf8 &pattern)
{
    m_elements.clear();
    m_pattern = decode(pattern);

    codePoints literal;
    std::unique_ptr<parseState_optional> group; // the open group, if any
    auto current = [&]() -> elementList & { return group ? group->children() : m_elements; };
    auto flush = [&] { flushLiteral(literal, current()); };

    for (size_t p = 0; p < m_pattern.size(); ++p) {
        const uint32_t c = m_pattern[p];
        switch (c) {
        case ']':
            flush();
            if (!group)
                throw std::runtime_error("Unmatched ']' in pattern");
            m_elements.push_back(std::move(group));
            break;
        case '[':
            flush();
            if (group)
                throw std::runtime_error("Optional sequences cannot be nested in pattern");
            group = std::make_unique<parseState_optional>();
            break;
        case '*':
            flush();
            current().push_back(std::make_unique<parseState_stringSymbol>(uniString::utf8()));
            break;
        case '%':
            if (++p == m_pattern.size())
                throw std::runtime_error("Bad pattern. Trailing %");
            appendSymbol(m_pattern[p], literal, current());
            break;
        default:
            literal.push_back(c);
        }
    }
    if (group)
        throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

uniString::utf8 filenameMetadata::impl::textForms(std::ptrdiff_t count) const
{
    uniString::utf8 text;
    for (std::ptrdiff_t e = 0; e < count; ++e)
        text += m_elements[e]->toString();
    return text;
}

// A string element swallows everything down to the limit; the element before
// it in the pattern (found from the same end) tells where it really starts.
// When both would begin at the same place the earlier one is moved one code
// point to the left, so that the later one gets at least one.
void filenameMetadata::impl::cutByLookAhead(span &s, size_t cur, std::ptrdiff_t &j)
{
    while (j > 0) {
        parseState &ahead = *m_elements[j - 1];
        span t = ahead.match(m_data, cur, 0);
        if (t.high == s.high && !ahead.isSelfDelimiting())
            t = ahead.match(m_data, cur - 1, 0);
        if (t.high > s.low) {
            s.low = t.high;
            return;
        }
        if (!isNotFound(t, 0) || !ahead.isOptional())
            return;
        --j; // an optional group that is not there is passed over for good
    }
}

void filenameMetadata::impl::match(const uniString::utf8 &data)
{
    m_data = decode(data);
    for (const auto &element : m_elements)
        element->reset();

    size_t cur = m_data.size();
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_elements.size()); // 1-based, 0 = none left
    std::ptrdiff_t j = i - 1;                                           // look-ahead element
    while (i > 0) {
        if (cur == 0)
            uniString::throwRuntimeError("Premature end of data (" + textForms(i) + ")");
        parseState &element = *m_elements[i - 1];
        span s = element.match(m_data, cur, 0);
        if (isNotFound(s, 0)) {
            if (element.isOptional()) {
                i = j--;
                continue;
            }
            uniString::throwRuntimeError("Parse error, symbol not found (" + textForms(i) + ") (" +
                                         dataBefore(cur) + ")");
        }
        if (s.high != cur)
            uniString::throwRuntimeError("Parse error, data skipped to find symbol (" + textForms(i) + ") (" +
                                         dataBefore(cur) + ")");
        if (!element.isSelfDelimiting())
            cutByLookAhead(s, cur, j);
        element.store(m_data, s);
        cur = s.low;
        i = j;
        j = i - 1;
    }
    if (cur > 0)
        uniString::throwRuntimeError("Data extends beyond pattern (" + dataBefore(cur) + ")");

    m_tokens.clear();
    for (const auto &element : m_elements)
        element->commit(m_tokens);
}

namespace {

// The implementation is always there; the check guards against use after a
// failed construction or a moved-from object should either ever appear.
filenameMetadata::impl &checked(filenameMetadata::impl *impl, const char *operation)
{
    if (!impl)
        throw std::logic_error(std::string(operation) + " internal impl object is null");
    return *impl;
}

} // namespace

filenameMetadata::filenameMetadata() : m_impl(new impl) {}

filenameMetadata::~filenameMetadata() { delete m_impl; }

void filenameMetadata::setPattern(const uniString::utf8 &pattern) { checked(m_impl, "setPattern").compile(pattern); }

void filenameMetadata::parse(const uniString::utf8 &data) { checked(m_impl, "parse").match(data); }

const filenameMetadata::tokenMap_t &filenameMetadata::getTokens() const
{
    return checked(m_impl, "getTokens").m_tokens;
}

size_t filenameMetadata::countTokens() const { return checked(m_impl, "countTokens").m_tokens.size(); }

uniString::utf8 &filenameMetadata::operator[](const uniString::utf8 &id)
{
    return checked(m_impl, "operator[]").m_tokens[id];
}

void filenameMetadata::deleteToken(const uniString::utf8 &id) { checked(m_impl, "deleteToken").m_tokens.erase(id); }
