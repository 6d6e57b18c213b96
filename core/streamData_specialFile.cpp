// The intro and backup files of a stream.
#include "core/hvanMessage.h"
#include "core/streamData.h"

#include "config/config.h"
#include "platform/logger.h"
#include "platform/stackLock.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Closes the file on every way out.
struct fileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

// Replaces only the first %d, as plain text and not through a format function, so other percent
// signs in a path stay as they are. With 128, "intro%d.mp3" becomes "intro128.mp3".
uniString::utf8 withBitrate(const uniString::utf8 &fileName, int bitrate)
{
    uniString::utf8 name = fileName;
    const size_t at = name.find(uniString::utf8("%d"));
    if (at != uniString::utf8::npos)
        name.replace(at, 2, uniString::utf8(toString(bitrate)));
    return name;
}

} // namespace

// Starts with empty contents instead of a null pointer, because the readers below dereference
// m_contents without a test.
streamData::specialFileData::specialFileData(std::string name)
    : name(std::move(name)), m_contents(std::make_shared<const contents>())
{
}

// Builds the raw and the framed form of the same bytes in one object, so that they can be put in
// place together. It touches no member and needs no lock.
std::shared_ptr<const streamData::specialFileData::contents>
streamData::specialFileData::cut(const uint8_t *data, size_t length, int maxPayloadSize, int dataMessageType)
{
    // Has to precede the division by maxPayloadSize below, which a limit of 0 would break.
    if (maxPayloadSize < 1)
        throw std::runtime_error("setData Bad maximum payload size (" + toString(maxPayloadSize) + ")");
    auto made = std::make_shared<contents>();
    made->raw.assign(data, data + length);
    // Saves reallocation while appending. 2500 bytes at a limit of 1000 reserve room for 2500 /
    // 1000 + 1 = 3 framings; an exact multiple such as 2000 also gets 3, one to spare.
    made->framed.reserve(length + (length / size_t(maxPayloadSize) + 1) * hvanMessage::framingSize);
    size_t left = length;
    while (left > 0) {
        // appendMessage returns what is still to be carried, so length - left is the offset of the
        // next byte: with 1500 of 2500 left, the next message starts at 1000.
        left = appendMessage(data + (length - left), left, size_t(maxPayloadSize),
                             static_cast<uint16_t>(dataMessageType), made->framed);
    }
    return made;
}

// Cuts before taking the lock, so readers are not held up by the work, and a throw from cut leaves
// the old contents in place.
void streamData::specialFileData::setData(const uint8_t *data, size_t length, int maxPayloadSize,
                                          int dataMessageType)
{
    std::shared_ptr<const contents> made = cut(data, length, maxPayloadSize, dataMessageType);
    stackLock hold(m_lock);
    m_contents = std::move(made);
}

// Puts a new empty object in place and does not alter the current one, so anyone still holding
// earlier data keeps it whole.
void streamData::specialFileData::clear()
{
    auto empty = std::make_shared<const contents>();
    stackLock hold(m_lock);
    m_contents = std::move(empty);
}

streamData::sharedBytes streamData::specialFileData::rawData() const
{
    stackLock hold(m_lock);
    // Points at the raw bytes but shares ownership of the whole contents, so they outlive a later
    // setData or clear. Separate calls to rawData and framedData may see different contents if one
    // of those runs between them.
    return sharedBytes(m_contents, &m_contents->raw);
}

streamData::sharedBytes streamData::specialFileData::framedData() const
{
    stackLock hold(m_lock);
    return sharedBytes(m_contents, &m_contents->framed);
}

void streamData::specialFileData::getRawData(bytes &out) const
{
    // The temporary pointer lives until the copy is done, so the bytes are copied outside the
    // lock.
    out = *rawData();
}

void streamData::specialFileData::getFramedData(bytes &out) const
{
    out = *framedData();
}

bool streamData::specialFileData::hasData() const
{
    stackLock hold(m_lock);
    return !m_contents->raw.empty() && !m_contents->framed.empty();
}

std::string streamData::specialFileData::logPrefix() const
{
    return toString(reinterpret_cast<uintptr_t>(this)) + " loadFromFile";
}

void streamData::specialFileData::loadFromFile(const utf8 &fileName, int bitrate, int maxPayloadSize,
                                               int dataMessageType)
{
    // Comes first, so every failure below leaves the object empty and not with the previous file.
    // Failures to open, read or cut the file are logged and do not reach the caller as exceptions.
    clear();
    const utf8 path = withBitrate(fileName, bitrate);
    if (path.empty())
        return;
    const std::string where = name + " file " + uniString::toStdString(path);
    const filePtr file(std::fopen(path.charData(), "rb"));
    if (!file) {
        Qel_logger::postError(logPrefix() + " Could not open " + where);
        return;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        Qel_logger::postError(logPrefix() + " Could not seek to end of " + where);
        return;
    }
    const long size = std::ftell(file.get());
    // The first test catches an empty file and the -1 of a failed ftell, and keeps a negative size
    // out of the unsigned cast. A file of exactly the maximum size is accepted.
    if (size <= 0 || static_cast<unsigned long>(size) > g_config.maxSpecialFileSize()) {
        Qel_logger::postError(logPrefix() + " " + name + " " + uniString::toStdString(path) + " has bad size (" +
                              toString(size) + ").");
        return;
    }
    // The position is still at the end from measuring the size; without this the read would get
    // nothing.
    std::rewind(file.get());
    bytes data(static_cast<size_t>(size));
    if (std::fread(data.data(), 1, data.size(), file.get()) != data.size()) {
        Qel_logger::postError(logPrefix() + " Error reading " + where);
        return;
    }
    Qel_logger::postInfo(logPrefix() + " " + where + " loaded. " + toString(size) + " bytes.");
    // cut throws on a payload limit below 1. Caught here, that costs the stream this file and does
    // not stop _setupBuffers.
    try {
        setData(data.data(), data.size(), maxPayloadSize, dataMessageType);
    } catch (const std::exception &e) {
        Qel_logger::postError(logPrefix() + " " + e.what());
    }
}
