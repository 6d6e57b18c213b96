// Metadata as sources send it: the conversions between the framed XML forms,
// the ICY title and the song title, the file-name pattern parser, the store
// taking a metadata message of any type, and the ICY block of its title.
#include "core/streamData.h"
#include "metadata/filenameMetadata.h"
#include "metadata/metadata.h"
#include "protocols/listener/icyMetadataBlock.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

using uniString::utf8;

// One stream for the whole run, as a framed source would make it.
streamData &store()
{
    static streamData *stream = [] {
        fuzzsupport::quietLogger();
        g_config.setOption("yp2", "0");
        // Small rings: each input makes its stream afresh.
        g_config.setOption("fixedbuffersize", "16384");
        streamSetup setup;
        setup.type = 2;
        setup.maxPayloadSize = 16377;
        return streamData::createStream(9, utf8(), setup, utf8("10.0.0.9"), 5000, urlComponents(), utf8(), 0,
                                        true);
    }();
    return *stream;
}

template <typename Convert>
void quietly(Convert convert)
{
    try {
        convert();
    } catch (const std::exception &) {
        // Not well-formed: the named error of the XML reader.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    streamData &stream = store();
    if (size < 2)
        return 0;
    // The first two bytes: the message type for the store.
    const uint16_t type = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const std::vector<uint8_t> payload(data + 2, data + size);
    const utf8 text = payload.empty() ? utf8() : utf8(payload.data(), payload.size());

    quietly([&] { metadata::metadata3901To3902(text); });
    quietly([&] { metadata::metadata3902To3901(text); });
    quietly([&] { metadata::metadata3901ToStreamTitle(text); });
    quietly([&] { fitIcyMetadataText(icySingleFieldText(metadata::metadata3902ToStreamTitle(text))); });
    quietly([&] { metadata::metadata3902Encoder(text); });
    quietly([&] { metadata::metadata3902Soon(text); });
    quietly([&] { metadata::metadata3902NextTitles(text); });
    const size_t half = text.size() / 2;
    quietly([&] { metadata::metadata3901FromFilename(utf8(text.substr(0, half)), utf8(text.substr(half))); });
    quietly([&] { metadata::metadata3902FromFilename(utf8(text.substr(half)), utf8(text.substr(0, half))); });

    quietly([&] { stream.addHvanMetadata(type, payload); });
    icyMetadataBlock(stream.getIcyMetadata(streamData::liveEdge).first);
    stream.writeRawData(data, size < 64 ? size : 64);
    // Each input starts from empty caches; what they hold is bounded anyway.
    stream.clearCachedMetadata();
    fuzzsupport::settleLogger();
    return 0;
}
