// The artwork a framed source sent with its metadata.
#include "admin/adminPages.h"

#include "core/streamData.h"
#include "platform/stringUtil.h"

using uniString::utf8;

namespace adminPages {

namespace {

// The image type codes of the framed protocol.
const char *contentTypeOfImage(std::uint32_t code)
{
    static const char *const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    return code < sizeof types / sizeof types[0] ? types[code] : nullptr;
}

} // namespace

utf8 artResponse(std::uint32_t streamId, bool playing)
{
    utf8 head = "HTTP/1.1 200 OK\r\n";
    streamData::bytes image;
    std::uint32_t type = 0;
    if (streamData *stream = streamData::getStream(streamId)) {
        image = playing ? stream->playingAlbumArt() : stream->streamAlbumArt();
        type = playing ? stream->playingAlbumArtType() : stream->streamAlbumArtType();
        streamData::releaseStream(stream);
    }
    if (!image.empty())
        if (const char *contentType = contentTypeOfImage(type))
            head += utf8("Content-Type:") + contentType + "\r\n";
    // An empty vector may have no storage at all: nothing to copy then.
    const utf8 body = image.empty() ? utf8() : utf8(image.data(), image.size());
    return head + "Content-Length:" + utf8(toString(body.size())) + "\r\n\r\n" + body;
}

} // namespace adminPages
