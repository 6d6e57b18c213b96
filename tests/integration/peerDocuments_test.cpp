// XML documents from peers on the real binary: a framed source whose
// metadata declares nested entities (a kilobyte and a half that stands for
// megabytes of title) and whose titles are half a megabyte long. The
// entities are refused, the titles cut, and the song history and the pages
// that show it stay small.

#include "tests/support/framedTestSource.h"
#include "tests/support/hostileXml.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`

class PeerDocuments : public serverTest {
protected:
    std::string get(const std::string &path)
    {
        rawClient client;
        if (!client.connect(port()) || !client.send("GET " + path + " HTTP/1.1\r\n\r\n"))
            return "(no connection)";
        return client.readToClose(10s).data;
    }

    // The page once it holds the text, or as it is after a while.
    std::string pageWith(const std::string &path, const std::string &text)
    {
        std::string page = get(path);
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             page.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline; page = get(path))
            std::this_thread::sleep_for(50ms);
        return page;
    }
};

TEST_F(PeerDocuments, EntityMetadataIsRefusedAndLongTitlesLeaveTheHistorySmall)
{
    ASSERT_NO_FATAL_FAILURE(start());
    framedTestSource source;
    ASSERT_EQ(source.start(port(), 1, sourcePassword, {{0x1040, "audio/mpeg"}}), "");
    ASSERT_TRUE(source.sendAudio(audioPattern(0, 4000)));

    const std::string bomb = nestedEntityDoctype("metadata", 3, 40, 1000) + "<metadata><TIT2>" +
                             entityReference(3) + "</TIT2></metadata>";
    constexpr int songs = 10;   // the whole history (songhistory 10)
    for (int i = 0; i < songs; ++i) {
        ASSERT_TRUE(source.sendMetadata(0x3902, bomb));
        const std::string title = "Song " + std::to_string(i) + " " + std::string(500000, 'x');
        ASSERT_TRUE(source.sendMetadata(0x3902, "<metadata><TPE1>Band</TPE1><TIT2>" + title + "</TIT2></metadata>"));
        ASSERT_TRUE(source.sendAudio(audioPattern(i + 1, 4000)));
    }
    EXPECT_TRUE(waitForLog("dropped: XML parser error: entity declarations are refused at line 1")) << log().substr(0, 8000);

    // A title is what an ICY block can carry: ten of them make a page of
    // tens of kilobytes, where the expanded entities made one of 135 MB.
    const std::string played = pageWith("/played.html?sid=1", "Band - Song 9 xxx");
    EXPECT_NE(played.find("Band - Song 9 xxx"), std::string::npos) << played.substr(0, 2000);
    EXPECT_LT(played.size(), 64u * 1024) << "played.html";
    const std::string status = get("/index.html?sid=1");
    EXPECT_NE(status.find("Band - Song 9 xxx"), std::string::npos) << status.substr(0, 2000);
    EXPECT_LT(status.size(), 16u * 1024) << "index.html";

    icyListener player;
    ASSERT_EQ(player.open(port(), "/stream/1/", true, "Player/1.0").rfind("ICY 200", 0), 0u);
    ASSERT_TRUE(source.sendAudio(audioPattern(99, 40000)));
    EXPECT_TRUE(player.readAudio(20000, 10s)) << player.parseError();
}

} // namespace
