// libshout's probe of the port base ("GET /admin/!POKE") before every title
// update, against the real binary: answered at once, and no listener is
// made of it (no hits, no peak, no W3C line). Once with the raw request,
// once with ezstream (a Debian package), whose title updates must still
// follow the answer. The ezstream case is skipped where ezstream or ffmpeg
// is not installed.

#include "tests/support/childProcess.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string probeAnswer = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

class SourceProbe : public serverTest {
protected:
    SourceProbe() { config.set("w3cenable", "1"); }

    // The statistics' value of an element of stream 1 ("STREAMHITS", ...);
    // -1 when the page does not show it.
    long statistic(const std::string &element)
    {
        rawClient client;
        if (!client.connect(port()) || !client.send("GET /stats?sid=1 HTTP/1.0\r\n\r\n"))
            return -1;
        const std::string page = client.readToClose(5s).data;
        const std::string open = "<" + element + ">";
        const size_t at = page.find(open);
        return at == std::string::npos ? -1 : std::atol(page.c_str() + at + open.size());
    }

    // What the W3C log holds once a player of our own has left its line
    // there: every line written before it is in the file by then.
    std::string w3cLinesAfterAPlayer()
    {
        icyListener marker;
        EXPECT_EQ(marker.open(port(), "/stream/1/", false, "W3cMarkerPlayer").rfind("ICY 200 OK", 0), 0u);
        marker.readAudio(1000, 5s);
        marker.close();
        EXPECT_TRUE(waitForFileText(dir.path() / "tw_w3c.log", "W3cMarkerPlayer", 10s));
        return readFile(dir.path() / "tw_w3c.log");
    }
};

TEST_F(SourceProbe, TheProbeIsAnsweredAtOnceAndIsNoListener)
{
    ASSERT_NO_FATAL_FAILURE(start());
    icySource source;
    ASSERT_EQ(source.login(sourcePort(), "sourcesecret"), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(source.sendHeaders({{"icy-name", "Probed"}, {"icy-br", "128"}, {"content-type", "audio/mpeg"}}));
    ASSERT_TRUE(source.sendAudio(std::string(20000, 'a')));
    ASSERT_EQ(statistic("STREAMHITS"), 0) << log();

    rawClient probe;
    ASSERT_TRUE(probe.connect(port()));
    ASSERT_TRUE(probe.send("GET /admin/!POKE HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                           "\r\nUser-Agent: libshout/2.4.6\r\n\r\n"));
    const rawClient::readResult answer = probe.readToClose(3s);
    EXPECT_TRUE(answer.ok()) << "the probe's connection stayed open";
    EXPECT_EQ(answer.data.substr(0, 200), probeAnswer);
    probe.close();

    EXPECT_EQ(statistic("STREAMHITS"), 0);
    EXPECT_EQ(statistic("PEAKLISTENERS"), 0);
    EXPECT_EQ(w3cLinesAfterAPlayer().find("libshout"), std::string::npos);
    EXPECT_EQ(log().find("client connection accepted. libshout"), std::string::npos);
}

// ezstream in its ICY mode probes before every title update; the updates
// still come, and the probes leave no trace among the listeners.
TEST_F(SourceProbe, EzstreamsTitleUpdatesFollowTheAnswer)
{
    const std::string ezstream = findProgram({"/usr/bin/ezstream", "/usr/local/bin/ezstream"});
    const std::string ffmpeg = findProgram({"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
    if (ezstream.empty() || ffmpeg.empty())
        GTEST_SKIP() << "ezstream and ffmpeg are needed (scripts/install-deps.sh installs them)";
    ASSERT_NO_FATAL_FAILURE(start());

    const std::filesystem::path song = dir.path() / "probe.mp3";
    const std::string make = ffmpeg + " -nostdin -v error -y -f lavfi -i sine=frequency=500:duration=3 -ac 2 " +
                             "-ar 44100 -b:a 128k -metadata artist=Probe -metadata title=Song '" + song.string() +
                             "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::filesystem::path playlist = dir.writeFile("probe.m3u", song.string() + "\n" + song.string() + "\n");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream><servers><server>"
                      "<protocol>ICY</protocol><hostname>127.0.0.1</hostname><port>PORT</port>"
                      "<password>sourcesecret</password></server></servers><streams><stream>"
                      "<mountpoint>/</mountpoint><format>MP3</format></stream></streams><intakes><intake>"
                      "<type>playlist</type><filename>LIST</filename></intake></intakes>"
                      "<metadata><format_str>@a@ - @t@</format_str></metadata></ezstream>\n";
    xml.replace(xml.find("PORT"), 4, std::to_string(port()));
    xml.replace(xml.find("LIST"), 4, playlist.string());
    const std::filesystem::path settings = dir.writeFile("probe.xml", xml);
    ::chmod(settings.c_str(), 0600);   // ezstream refuses one that others may read
    const std::filesystem::path encoderLog = dir.path() / "ezstream.out";
    childProcess encoder({ezstream, "-c", settings.string()}, encoderLog);
    ASSERT_TRUE(encoder.started());

    // libshout sends each update twice; the third one comes after the
    // second probe.
    const std::string update = "[ADMINCGI] Title update [Probe - Song]";
    size_t updates = 0;
    for (const auto until = clock_type::now() + 30s; updates < 3 && clock_type::now() < until;) {
        std::this_thread::sleep_for(100ms);
        const std::string text = log();
        updates = 0;
        for (size_t at = text.find(update); at != std::string::npos; at = text.find(update, at + 1))
            ++updates;
    }
    EXPECT_GE(updates, 3u) << log() << "--- ezstream:\n" << readFile(encoderLog);
    EXPECT_EQ(statistic("STREAMHITS"), 0) << log();
    EXPECT_EQ(statistic("PEAKLISTENERS"), 0);
    EXPECT_EQ(w3cLinesAfterAPlayer().find("libshout"), std::string::npos);
    EXPECT_EQ(log().find("client connection accepted. libshout"), std::string::npos);
}

} // namespace
