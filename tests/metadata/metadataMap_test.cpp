/*
 * Exercises a map from frame names to lists of owned values, using records of a single type
 * throughout. The first test covers lookup, replay gain and copying; the second renders the same
 * two values in both XML forms. Values are handed over as unique pointers, so copying a map has to
 * clone them.
 */
#include "metadata/metadataMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace metadata;
using uniString::utf8;

namespace {

std::unique_ptr<metaValue_base> userText(const char *id, const char *value)
{
    return std::make_unique<metaValue<ID3V2::userText_t>>(ID3V2::userText_t{id, value});
}

TEST(MetadataMap, FindsTextsAndTheReplayGain)
{
    metadataMap map;
    double gain = 1.0;
    EXPECT_FALSE(map.replayGain(gain));
    EXPECT_FALSE(map.hasTitle());
    EXPECT_EQ(map.text("TIT2"), "");

    map.insert("TXXX", userText("ReplayGain_Track_Gain", "-1 dB")); // the case must match exactly
    map.insert("TXXX", userText("REPLAYGAIN_TRACK_GAIN", "-6.5 dB"));
    map.insert("TIT2", userText("", "Song"));
    EXPECT_TRUE(map.hasTitle());
    EXPECT_EQ(map.text("TIT2"), "Song");
    EXPECT_EQ(map.text("TXXX"), "-1 dB"); // the first value of the key
    // ASSERT stops the test here, since gain would otherwise still hold its starting 1.0.
    ASSERT_TRUE(map.replayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -6.5);

    // Copies are deep: erasing from the original leaves the copy whole.
    const metadataMap copy(map);
    map.erase("TXXX");
    EXPECT_FALSE(map.has("TXXX"));
    EXPECT_TRUE(copy.replayGain(gain));
    metadataMap assigned;
    assigned = copy;
    map.clear();
    EXPECT_EQ(assigned.text("TIT2"), "Song");
}

TEST(MetadataMap, RendersBothDocumentForms)
{
    // The 3901 form has a fixed slot for each field, while the 3902 form lists the frames by key,
    // so TCON precedes TIT2 despite being inserted later.
    metadataMap map;
    map.insert("TIT2", userText("", "Don't"));
    map.insert("TCON", userText("v", "Pop"));
    // Absent fields still get their indented line.
    EXPECT_EQ(uniString::toStdString(map.to3901()),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Don&apos;t</name>\n\t\t\n\t\t\n\t\t\n"
              "\t\t<genre id=\"v\">Pop</genre>\n\t\t\n\t</song>\n</metadata>\n");
    EXPECT_EQ(uniString::toStdString(map.to3902()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n<TCON id=\"v\">Pop</TCON>\n"
              "<TIT2>Don&apos;t</TIT2>\n</metadata>\n");
}

} // namespace
