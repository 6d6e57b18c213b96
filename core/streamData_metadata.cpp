// Metadata in the store: each arrival turned into every form the readers
// need, remembered per ring position, queued for the framed rings, and the
// song history, next songs and album art.
#include "core/hvanMessage.h"
#include "core/streamData.h"

#include "config/config.h"
#include "metadata/metadata.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "protocols/listener/icyMetadataBlock.h"

#include <algorithm>

namespace {

constexpr uint16_t metadata3901Type = 0x3901;
constexpr uint16_t metadata3902Type = 0x3902;
// Tested as a bit before any comparison of the whole type. Neither 0x3901 nor 0x3902 has it set,
// but both have the bit of playingArtFlag, so that flag means something only once this bit has
// been found.
constexpr uint16_t albumArtClass = 0x4000;
constexpr uint16_t playingArtFlag = 0x100;
constexpr uint16_t metadataPayloadId = 1;

const uniString::utf8 extensionOpen = "<extension>";
const uniString::utf8 extensionClose = "</extension>";

// data() of an empty payload may be null, which no copy may be handed.
uniString::utf8 asText(const std::vector<uint8_t> &payload)
{
    return payload.empty() ? uniString::utf8() : uniString::utf8(payload.data(), payload.size());
}

// A tab and the trimmed text between the first "<extension>" and the first
// "</extension>"; empty when the document lacks either.
bool extensionText(const uniString::utf8 &document, uniString::utf8 &out)
{
    // Both searches start at the beginning of the document. For "<extension> a </extension>", from
    // is 11 and close is 14, which gives a tab and "a". When the closing tag comes first, the
    // result is the tab alone and still counts as found.
    const size_t open = document.find(extensionOpen);
    const size_t close = document.find(extensionClose);
    if (open == uniString::utf8::npos || close == uniString::utf8::npos)
        return false;
    const size_t from = open + extensionOpen.size();
    out = "\t";
    if (close > from)
        out += trimWhitespace(uniString::utf8(document.substr(from, close - from)));
    return true;
}

// Runs a conversion; a standard exception is logged with the given text and
// leaves the result empty.
template <typename Conversion>
uniString::utf8 converted(Conversion convert, const uniString::utf8 &document, const char *what,
                          const char *label)
{
    // An empty result makes pvt_storeMetadataForms skip that form, so one failed conversion does
    // not cost the readers the other forms.
    try {
        return convert(document);
    } catch (const std::exception &e) {
        Qel_logger::postError(uniString::utf8(what) + " metadata conversion error. " + e.what() + " " + label +
                              "=" + Qel_logger::excerpt(document));
        return uniString::utf8();
    }
}

// ---- The position caches


size_t valueBytes(const streamData::icyMetadata &value)
{
    // Counts the text alone, without the containers' own overhead, so maxCacheBytes limits content
    // and not the exact memory used. Both overloads must stay above the cache templates, whose
    // calls find them by ordinary lookup at the point of definition.
    return value.first.size() + value.second.size();
}

size_t valueBytes(const streamData::bytes &value)
{
    return value.size();
}

} // namespace

// Needs at least one entry. The size is subtracted while the entry still exists; m_bytes must
// always match the entries held, because add trims by it.
template <typename Value>
void streamData::positionCache<Value>::dropOldest()
{
    m_bytes -= valueBytes(m_entries.front().second);
    m_entries.pop_front();
}

// Positions must not decrease from call to call, as at() searches the entries as a sorted
// sequence. For trimming by the window, take entries at 100, 500 and 900 with windowStart 600: 100
// goes because 500 is also older than the window, while 500 stays because it covers bytes 600 to
// 899.
template <typename Value>
void streamData::positionCache<Value>::add(uint64_t position, uint64_t windowStart, Value value)
{
    m_bytes += valueBytes(value);
    if (!m_entries.empty() && m_entries.back().first == position) {
        m_bytes -= valueBytes(m_entries.back().second);
        m_entries.back().second = std::move(value);
    } else {
        m_entries.emplace_back(position, std::move(value));
    }
    // Every entry older than the ring goes except the newest of them: that
    // one is still in effect at the oldest byte the ring holds.
    while (m_entries.size() > 1 && m_entries[1].first < windowStart)
        dropOldest();
    // This limit may also drop a value still in effect inside the window; look-ups before the
    // oldest remaining entry then give an empty value. A single value larger than maxCacheBytes is
    // kept, since the loop stops at one entry.
    while (m_entries.size() > 1 && (m_entries.size() > maxCacheEntries || m_bytes > maxCacheBytes))
        dropOldest();
}

template <typename Value>
Value streamData::positionCache<Value>::at(uint64_t position) const
{
    // Finds the first entry strictly after the position, so the one before it is in effect. With
    // entries at 500 and 900, position 899 gives the first, 900 the second, and 499 an empty
    // value.
    const auto after = std::upper_bound(m_entries.begin(), m_entries.end(), position,
                                        [](uint64_t p, const auto &entry) { return p < entry.first; });
    if (after == m_entries.begin())
        return Value();
    return std::prev(after)->second;
}

template <typename Value>
void streamData::pvt_addToCache(const streamRing &ring, Qel_namespace::mutex &cacheLock,
                                positionCache<Value> &cache, Value value)
{
    // The value takes effect at the ring's current total, that is, with the next byte written. The
    // total is read before the cache lock is taken, so that ring and cache locks are not nested.
    const uint64_t total = ring.total();
    stackLock hold(cacheLock);
    cache.add(total, total - ring.size(), std::move(value));
}

template <typename Value>
Value streamData::pvt_metadataAt(const streamRing &ring, Qel_namespace::mutex &cacheLock,
                                 const positionCache<Value> &cache, uint32_t position) const
{
    const uint64_t total = ring.total();
    // Cache keys are 64-bit while readers hold 32-bit positions that wrap, so a position is
    // widened relative to the total before the search. liveEdge becomes the total itself.
    const uint64_t at = position == liveEdge ? total : streamRing::widen(position, total);
    stackLock hold(cacheLock);
    return cache.at(at);
}

streamData::icyMetadata streamData::getIcyMetadata(uint32_t rawPosition) const
{
    return pvt_metadataAt(*m_ringRaw, m_icyMetadataLock, m_icyMetadataCache, rawPosition);
}

streamData::bytes streamData::getMetadata3901(uint32_t position) const
{
    return pvt_metadataAt(*m_ring3901, m_metadata3901Lock, m_metadata3901Cache, position);
}

streamData::bytes streamData::getMetadata3902(uint32_t position) const
{
    return pvt_metadataAt(*m_ring3902, m_metadata3902Lock, m_metadata3902Cache, position);
}

streamData::bytes streamData::getStreamAlbumArtMessages(uint32_t position3902) const
{
    return pvt_metadataAt(*m_ring3902, m_streamArtLock, m_streamArtCache, position3902);
}

streamData::bytes streamData::getPlayingAlbumArtMessages(uint32_t position3902) const
{
    return pvt_metadataAt(*m_ring3902, m_playingArtLock, m_playingArtCache, position3902);
}

// ---- Song history

int streamData::pvt_songHistoryLimit() const
{
    // A limit set for the stream wins over the general one even when it is 0. Negative values
    // become 0 here because the callers cast to size_t, where -1 would turn into a huge limit and
    // nothing would be trimmed.
    const int limit = g_config.stream_songHistory_isSet(m_id) ? g_config.stream_songHistory(m_id)
                                                               : g_config.songHistory();
    return std::max(limit, 0);
}

void streamData::pvt_addSongHistory(const utf8 &title)
{
    // The limit is fetched before m_lock is taken. With a limit of 0 the new entry is pushed and
    // removed again under the same lock, so readers see an empty history.
    const size_t limit = static_cast<size_t>(pvt_songHistoryLimit());
    stackLock hold(m_lock);
    m_info.songHistory.push_front(songHistoryEntry{title, static_cast<uint32_t>(now())});
    while (m_info.songHistory.size() > limit)
        m_info.songHistory.pop_back();
}

void streamData::applySongHistorySize()
{
    // Only shortens: raising the limit does not bring back entries already dropped.
    const size_t limit = static_cast<size_t>(pvt_songHistoryLimit());
    stackLock hold(m_lock);
    while (m_info.songHistory.size() > limit)
        m_info.songHistory.pop_back();
}

// ---- Arrivals

streamData::bytes streamData::pvt_metadataMessages(const utf8 &document, uint16_t type) const
{
    bytes messages;
    if (document.empty())
        return messages;
    // A stream may allow payloads larger than one message can be formed
    // with; its metadata then travels in more, smaller parts.
    const size_t maxPayload = std::min<size_t>(size_t(std::max(streamMaxPayloadSize(), 0)), hvanMessage::maxFormPayload);
    try {
        formMetadataMessages(document.data(), document.size(), type, maxPayload, messages, metadataPayloadId);
    } catch (const std::exception &e) {
        Qel_logger::postError(e.what());
        // Parts formed before the failure are discarded, so no incomplete set reaches a cache or a
        // ring.
        messages.clear();
    }
    return messages;
}

void streamData::pvt_storeMetadataForms(const icyMetadata &icy, const utf8 &doc3901, const utf8 &doc3902)
{
    bytes messages3901 = pvt_metadataMessages(doc3901, metadata3901Type);
    bytes messages3902 = pvt_metadataMessages(doc3902, metadata3902Type);
    // An empty form is skipped, not stored as an empty value: what was in effect for that kind of
    // reader stays. An extension without a title is dropped with it.
    if (!icy.first.empty())
        pvt_addToCache(*m_ringRaw, m_icyMetadataLock, m_icyMetadataCache,
                       icyMetadata(icySingleFieldText(icy.first), icy.second));
    if (!messages3901.empty()) {
        // The cache receives a copy first, and only then are the messages moved to the pending
        // slot. pvt_addToCache takes and releases the same lock itself, hence the second hold. A
        // later arrival overwrites messages still pending.
        pvt_addToCache(*m_ring3901, m_metadata3901Lock, m_metadata3901Cache, messages3901);
        stackLock hold(m_metadata3901Lock);
        m_pendingMetadata3901 = std::move(messages3901);
    }
    if (!messages3902.empty()) {
        pvt_addToCache(*m_ring3902, m_metadata3902Lock, m_metadata3902Cache, messages3902);
        stackLock hold(m_metadata3902Lock);
        m_pendingMetadata3902 = std::move(messages3902);
    }
}

void streamData::addIcyMetadata(const utf8 &title)
{
    // The history entry comes first here and uses the title as received, so it does not depend on
    // the conversions below.
    pvt_addSongHistory(title);
    const utf8 doc3901 = metadata::metadata3901FromFilename(title, "%N");
    const utf8 doc3902 = metadata::metadata3902FromFilename(title, "%N");
    pvt_storeMetadataForms(icyMetadata("StreamTitle='" + title + "';", utf8()), doc3901, doc3902);
}

void streamData::pvt_addAlbumArt(uint16_t type, const bytes &payload)
{
    // Formed before the block below because pvt_metadataMessages takes m_lock itself. An empty
    // payload yields no messages: it empties the current art, but leaves the cache and the ring as
    // they are.
    const bytes messages = payload.empty() ? bytes() : pvt_metadataMessages(asText(payload), type);
    const bool playing = (type & playingArtFlag) != 0;
    {
        stackLock hold(m_lock);
        (playing ? m_playingArt : m_streamArt) = payload;
        (playing ? m_playingArtType : m_streamArtType) = type & 0xFFu;
    }
    if (messages.empty())
        return;
    // The cache entry must precede the ring write, so that its position is where the art's
    // messages begin and not where they end. For example, type 0x4102 goes to the playing art with
    // art type 2.
    if (playing)
        pvt_addToCache(*m_ring3902, m_playingArtLock, m_playingArtCache, messages);
    else
        pvt_addToCache(*m_ring3902, m_streamArtLock, m_streamArtCache, messages);
    // Art goes into the ring at once, without a frame start and without
    // waking anyone: readers pass it on with the next audio.
    m_ring3902->write(messages.data(), messages.size(), false);
}

void streamData::addHvanMetadata(uint16_t type, const bytes &payload)
{
    if ((type & albumArtClass) != 0) {
        pvt_addAlbumArt(type, payload);
        return;
    }
    icyMetadata icy;
    utf8 doc3901;
    utf8 doc3902;
    // A type that matches neither branch leaves all the forms empty, so nothing is stored and the
    // title look-up at the end fails as for an empty document.
    if (type == metadata3901Type) {
        doc3901 = asText(payload);
        doc3902 = converted(metadata::metadata3901To3902, doc3901, "3901 => 3902", "3901");
        icy.first = converted(metadata::metadata3901ToStreamTitle, doc3901, "3901 => Tarnwell", "3901");
    } else if (type == metadata3902Type) {
        doc3902 = asText(payload);
        // A document that is not well-formed ends here, with nothing stored.
        const utf8 encoder = metadata::metadata3902Encoder(doc3902);
        const std::vector<utf8> next = metadata::metadata3902NextTitles(doc3902);
        // Also fills icy.second, the extension that is stored beside the title. Without an
        // extension the previous m_info.soon is kept, whereas the encoder and the next songs are
        // replaced by every 0x3902 document.
        const bool hasExtension = extensionText(doc3902, icy.second);
        const utf8 soon = hasExtension ? metadata::metadata3902Soon(doc3902) : utf8();
        {
            stackLock hold(m_lock);
            m_info.encoder = encoder;
            m_info.nextSongs.assign(next.begin(), next.end());
            if (hasExtension)
                m_info.soon = soon;
        }
        doc3901 = converted(metadata::metadata3902To3901, doc3902, "3902 => 3901", "3902");
        icy.first = converted(metadata::metadata3902ToStreamTitle, doc3902, "3902 => Tarnwell", "3902");
    }
    pvt_storeMetadataForms(icy, doc3901, doc3902);
    // Fails for an empty 0x3902 document: the forms above stay stored, no
    // history entry is made and the error goes to the caller.
    pvt_addSongHistory(metadata::metadata3902ToSongTitle(doc3902));
}

uniString::utf8 streamData::pvt_reportTitle(utf8 &extension) const
{
    // Reports the title at the position where a new listener would start, not the newest one at
    // the live edge.
    const icyMetadata icy = getIcyMetadata(m_ringRaw->clientStartPosition());
    extension = icy.second;
    static const utf8 open = "StreamTitle='";
    const size_t from = icy.first.find(open);
    if (from == utf8::npos)
        return utf8();
    // For "StreamTitle='A';" start is 13 and end is 14, giving "A". A lone apostrophe does not end
    // the title, as the search needs the semicolon after it. The extension is handed out even when
    // no title is found.
    const size_t start = from + open.size();
    const size_t end = icy.first.find(utf8("';"), start);
    if (end == utf8::npos)
        return utf8();
    return utf8(icy.first.substr(start, end - start));
}

// ---- Art and clearing

streamData::bytes streamData::streamAlbumArt() const
{
    stackLock hold(m_lock);
    // The copy is complete before the lock is released, so the caller's bytes do not change when
    // new art arrives.
    return m_streamArt;
}

streamData::bytes streamData::playingAlbumArt() const
{
    stackLock hold(m_lock);
    return m_playingArt;
}

uint32_t streamData::streamAlbumArtType() const
{
    stackLock hold(m_lock);
    return m_streamArtType;
}

uint32_t streamData::playingAlbumArtType() const
{
    stackLock hold(m_lock);
    return m_playingArtType;
}

// Each lock is taken and released in its own block, so a concurrent reader may see some caches
// cleared and others not yet. Song history, encoder and next songs are left alone.
void streamData::clearCachedMetadata()
{
    {
        stackLock hold(m_icyMetadataLock);
        m_icyMetadataCache.clear();
    }
    {
        stackLock hold(m_metadata3901Lock);
        m_metadata3901Cache.clear();
        // Without this, messages formed before the clearing could still be taken for the ring
        // afterwards.
        m_pendingMetadata3901.clear();
    }
    {
        stackLock hold(m_metadata3902Lock);
        m_metadata3902Cache.clear();
        m_pendingMetadata3902.clear();
    }
    {
        stackLock hold(m_streamArtLock);
        m_streamArtCache.clear();
    }
    {
        stackLock hold(m_playingArtLock);
        m_playingArtCache.clear();
    }
    // Comes after the cache locks have been released: m_lock precedes them in the lock order and
    // must not be taken while one is held.
    stackLock hold(m_lock);
    m_streamArt.clear();
    m_playingArt.clear();
    m_streamArtType = 0;
    m_playingArtType = 0;
}
