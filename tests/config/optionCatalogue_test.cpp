// The option table: every key with its default and text form, the getters,
// the text conversions of the value types and the per-stream storage.
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using uniString::utf8;

// What an option has to report in an object nobody has changed; multi marks the keys that keep one
// value for each stream.
struct catalogueRow {
    const char *key;
    bool multi;
    // The text toString gives, not necessarily a text someone would write: a switch reads "0" or
    // "1", and the floating-point 1.0 reads "1".
    const char *defaultText;
};

// The whole catalogue, 103 keys.
const catalogueRow catalogue[] = {
    {"configrewrite", false, "0"},
    {"logfile", false, "/tmp/tw_serv.log"},
    {"screenlog", false, "1"},
    {"log", false, "1"},
    {"portbase", false, "8000"},
    {"namelookups", false, "0"},
    {"autodumpsourcetime", false, "30"},
    {"maxheaderlinesize", false, "2048"},
    {"maxheaderlinecount", false, "100"},
    {"password", false, ""},
    {"adminpassword", false, ""},
    {"buffertype", false, "0"},
    {"fixedbuffersize", false, "1048576"},
    {"adaptivebuffersize", false, "1"},
    {"bufferhardlimit", false, "16777216"},
    {"metainterval", false, "8192"},
    {"introfile", false, ""},
    {"backupfile", false, ""},
    {"maxspecialfilesize", false, "30000000"},
    {"specialfiletmpdir", false, "/tmp/"},
    {"hvancipherkey", false, "plumbo"},
    {"w3cenable", false, "1"},
    {"w3clog", false, "tw_w3c.log"},
    {"allowrelay", false, "1"},
    {"allowpublicrelay", false, "1"},
    {"maxhttpredirects", false, "5"},
    {"relayreconnecttime", false, "30"},
    {"relayconnectretries", false, "3"},
    {"streamid", true, "1"},
    {"streamauthhash", true, ""},
    {"streampath", true, ""},
    {"streamrelayurl", true, ""},
    {"streampassword", true, ""},
    {"streamadminpassword", true, ""},
    {"streampublicserver", true, ""},
    {"streamallowrelay", true, "1"},
    {"streamallowpublicrelay", true, "1"},
    {"streammaxuser", true, "0"},
    {"streamriponly", true, "0"},
    {"streamautodumpsourcetime", true, "30"},
    {"streamautodumpusers", true, "0"},
    {"streamlistenertime", true, "0"},
    {"streamsonghistory", true, "10"},
    {"streamhvancipherkey", true, ""},
    {"streamintrofile", true, ""},
    {"streambackupfile", true, ""},
    {"streambanfile", true, ""},
    {"streamripfile", true, ""},
    {"streamw3clog", true, ""},
    {"requirestreamconfigs", false, "0"},
    {"flashpolicyfile", false, "crossdomain.xml"},
    {"yptimeout", false, "60"},
    {"ypaddr", false, "yp.directory.invalid"},
    {"ypport", false, "80"},
    {"yport", false, "80"},
    {"yppath", false, "/yp2"},
    {"ypmaxretries", false, "10"},
    {"ypreportinterval", false, "300"},
    {"ypminreportinterval", false, "10"},
    {"publicserver", false, "default"},
    {"yp2", false, "1"},
    {"yprestartwait", false, "60"},
    {"authhashkey", false, "tw2DirectoryKey1"},
    {"maxuser", false, "32"},
    {"hidestats", false, "0"},
    {"listenertime", false, "0"},
    {"autodumpusers", false, "0"},
    {"srcip", false, ""},
    {"dstip", false, ""},
    {"destip", false, ""},
    {"titleformat", false, ""},
    {"urlformat", false, ""},
    {"banfile", false, "tw_serv.ban"},
    {"savebanlistonexit", false, "1"},
    {"ripfile", false, "tw_serv.rip"},
    {"saveriplistonexit", false, "1"},
    {"riponly", false, "0"},
    {"webclientdebug", false, "0"},
    {"yp1debug", false, "0"},
    {"yp2debug", false, "0"},
    {"tarnwellsourcedebug", false, "0"},
    {"hvan2sourcedebug", false, "0"},
    {"streamdatadebug", false, "0"},
    {"microserverdebug", false, "0"},
    {"httpstyledebug", false, "0"},
    {"tarnwell1clientdebug", false, "0"},
    {"tarnwell2clientdebug", false, "0"},
    {"rtmpclientdebug", false, "0"},
    {"rtmpaudiofile", false, "tw_rtmp.aac"},
    {"relaydebug", false, "0"},
    {"relaytarnwelldebug", false, "0"},
    {"relayhvandebug", false, "0"},
    {"statsdebug", false, "0"},
    {"threadrunnerdebug", false, "0"},
    {"logclients", false, "1"},
    {"songhistory", false, "10"},
    {"unique", false, "$"},
    {"include", false, ""},
    {"cpucount", false, "0"},
    {"admincssfile", false, "v2"},
    {"faviconfile", false, ""},
    {"faviconfilemimetype", false, "image/x-icon"},
    {"robotstxtfile", false, ""},
};

// setOption does not apply these keys but parks them in pendingValues, so the running log settings
// stay as they are.
const std::set<std::string> deferredKeys = {"log", "screenlog", "logfile"};
// For these keys setOption takes the stream number from the key's suffix. Other per-stream keys,
// such as streamintrofile, are set at index 0 whatever their suffix says. A key added to this
// group needs index mode 2 in its table entry.
const std::set<std::string> streamIndexKeys = {"streamid",       "streamauthhash", "streampath",
                                               "streamrelayurl", "streammaxuser",  "streampassword",
                                               "streamadminpassword", "streampublicserver"};

TEST(optionCatalogue, holdsExactlyTheCatalogueKeysWithTheirDefaultsAndFlags)
{
    config c;
    ASSERT_EQ(std::size(catalogue), 103u);
    // Equal sizes together with the lookup of every row below mean that the table has no key
    // beyond the catalogue. Looking up the rows alone would miss an extra one.
    ASSERT_EQ(c.optionTable().size(), 103u);
    for (const catalogueRow &row : catalogue) {
        SCOPED_TRACE(row.key);
        const config::optionEntry *entry = c.findOption(row.key);
        // Stops the test here, since the lines below go through the pointer.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->isMulti(c), row.multi);
        EXPECT_EQ(entry->toString(c, 1), utf8(row.defaultText));
        // A second index shows that the answer does not hang on the stream: a single option
        // ignores the index, and a per-stream option has nothing stored and gives its default.
        EXPECT_EQ(entry->toString(c, 7), utf8(row.defaultText));
        EXPECT_EQ(entry->defaultAsString(c), utf8(row.defaultText));
        // A single option counts as one value even when nobody set it, while a per-stream option
        // starts with none.
        EXPECT_EQ(entry->count(c), row.multi ? 0u : 1u);
        EXPECT_EQ(entry->deferred, deferredKeys.count(row.key) == 1);
        EXPECT_EQ(entry->indexMode, streamIndexKeys.count(row.key) == 1 ? 2u : 0u);
    }
}

// Each getter against the default of its option; the text form of the
// default comes from the table above, the typed value from here.
TEST(optionCatalogue, freshObjectAnswersEveryGetterWithItsDefault)
{
    // Being const, this object can only be asked through const getters, so no getter may store a
    // default while answering.
    const config c;
    EXPECT_FALSE(c.configRewrite());
    EXPECT_EQ(c.logFile(), utf8("/tmp/tw_serv.log"));
    EXPECT_EQ(c._logFile(), utf8("/tmp/tw_serv.log"));
    EXPECT_TRUE(c.screenLog());
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.portBase(), 8000);
    EXPECT_FALSE(c.nameLookups());
    EXPECT_EQ(c.autoDumpSourceTime(), 30);
    EXPECT_EQ(c.maxHeaderLineSize(), 2048u);
    EXPECT_EQ(c.maxHeaderLineCount(), 100u);
    EXPECT_EQ(c.password(), utf8(""));
    EXPECT_EQ(c.adminPassword(), utf8(""));
    EXPECT_EQ(c.bufferType(), 0);
    EXPECT_EQ(c.fixedBufferSize(), 1048576u);
    // Exact comparison is fine here, as 1.0 has an exact binary form.
    EXPECT_EQ(c.adaptiveBufferSize(), 1.0);
    EXPECT_EQ(c.bufferHardLimit(), 16777216u);
    EXPECT_EQ(c.metaInterval(), 8192);
    EXPECT_EQ(c.introFile(), utf8(""));
    EXPECT_EQ(c.backupFile(), utf8(""));
    EXPECT_EQ(c.maxSpecialFileSize(), 30000000u);
    EXPECT_EQ(c.hvanCipherKey(), utf8("plumbo"));
    EXPECT_TRUE(c.w3cEnable());
    EXPECT_EQ(c.w3cLog(), utf8("tw_w3c.log"));
    EXPECT_TRUE(c.allowRelay());
    EXPECT_TRUE(c.allowPublicRelay());
    EXPECT_EQ(c.maxHttpRedirects(), 5);
    EXPECT_EQ(c.relayReconnectTime(), 30);
    EXPECT_EQ(c.relayConnectRetries(), 3);
    EXPECT_FALSE(c.requireStreamConfigs());
    EXPECT_EQ(c.flashPolicyFile(), utf8("crossdomain.xml"));
    EXPECT_EQ(c.ypTimeout(), 60);
    EXPECT_EQ(c.ypAddr(), utf8("yp.directory.invalid"));
    EXPECT_EQ(c.ypPort(), 80);
    EXPECT_EQ(c.ypPath(), utf8("/yp2"));
    EXPECT_EQ(c.ypMaxRetries(), 10);
    EXPECT_EQ(c.ypReportInterval(), 300);
    EXPECT_EQ(c.ypMinReportInterval(), 10);
    EXPECT_EQ(c.publicServer(), utf8("default"));
    EXPECT_TRUE(c.yp2());
    EXPECT_EQ(c.maxUser(), 32u);
    EXPECT_FALSE(c.hideStats());
    EXPECT_EQ(c.listenerTime(), 0u);
    EXPECT_FALSE(c.autoDumpUsers());
    EXPECT_EQ(c.srcIp(), utf8(""));
    EXPECT_EQ(c.dstIp(), utf8(""));
    EXPECT_EQ(c.titleFormat(), utf8(""));
    EXPECT_EQ(c.urlFormat(), utf8(""));
    EXPECT_EQ(c.banFile(), utf8("tw_serv.ban"));
    EXPECT_TRUE(c.saveBanListOnExit());
    EXPECT_EQ(c.ripFile(), utf8("tw_serv.rip"));
    EXPECT_TRUE(c.saveRipListOnExit());
    EXPECT_FALSE(c.ripOnly());
    // Wrapped as callables so that one loop can check all sixteen switches. A new debug option has
    // to be added both here and in the catalogue above.
    const std::function<bool()> debugSwitches[] = {
        [&] { return c.webClientDebug(); },       [&] { return c.yp1Debug(); },
        [&] { return c.yp2Debug(); },             [&] { return c.tarnwellSourceDebug(); },
        [&] { return c.hvan2SourceDebug(); },     [&] { return c.streamDataDebug(); },
        [&] { return c.microServerDebug(); },     [&] { return c.httpStyleDebug(); },
        [&] { return c.tarnwell1ClientDebug(); }, [&] { return c.tarnwell2ClientDebug(); },
        [&] { return c.rtmpClientDebug(); },      [&] { return c.relayDebug(); },
        [&] { return c.relayTarnwellDebug(); },   [&] { return c.relayHvanDebug(); },
        [&] { return c.statsDebug(); },           [&] { return c.threadRunnerDebug(); }};
    for (const auto &debugSwitch : debugSwitches)
        EXPECT_FALSE(debugSwitch());
    EXPECT_TRUE(c.logClients());
    EXPECT_EQ(c.songHistory(), 10);
    EXPECT_EQ(c.cpuCount(), 0);
    EXPECT_EQ(c.adminCssFile(), utf8("v2"));
    EXPECT_EQ(c.faviconFile(), utf8(""));
    EXPECT_EQ(c.faviconFileMimeType(), utf8("image/x-icon"));
    EXPECT_EQ(c.robotsTxtFile(), utf8(""));
    EXPECT_EQ(c.rtmpAudioFile(), utf8("tw_rtmp.aac"));
    // Not an option of the table, so the catalogue does not cover it; it is empty as long as no
    // file has been loaded.
    EXPECT_EQ(c.confFile(), utf8(""));

    // Per-stream getters answer their per-stream default for any ID.
    for (std::uint32_t id : {0u, 1u, 9u, 2147483647u}) {
        // The answer is the default 1 and not the ID asked for, so ID 9 also reads 1. Whether a
        // stream is configured can't be told from this value. The IDs run from 0 to the largest
        // signed 32-bit number.
        EXPECT_EQ(c._stream_id(id), 1u);
        EXPECT_EQ(c._stream_authHash(id), utf8(""));
        EXPECT_EQ(c._stream_path(id), utf8(""));
        EXPECT_EQ(c.stream_relayUrl(id), utf8(""));
        EXPECT_EQ(c.stream_password(id), utf8(""));
        EXPECT_EQ(c.stream_adminPassword(id), utf8(""));
        EXPECT_EQ(c.stream_publicServer(id), utf8(""));
        // These getters give the option's own default and do not look at the global allowrelay;
        // that fallback belongs to getStreamConfigs.
        EXPECT_TRUE(c.stream_allowRelay(id));
        EXPECT_TRUE(c.stream_allowPublicRelay(id));
        EXPECT_EQ(c._stream_maxUser(id), 0u);
        EXPECT_FALSE(c.stream_ripOnly(id));
        EXPECT_EQ(c.stream_autoDumpSourceTime(id), 30);
        EXPECT_FALSE(c.stream_autoDumpUsers(id));
        EXPECT_EQ(c.stream_listenerTime(id), 0u);
        EXPECT_EQ(c.stream_songHistory(id), 10);
        EXPECT_EQ(c.stream_hvanCipherKey(id), utf8(""));
        EXPECT_EQ(c.stream_introFile(id), utf8(""));
        EXPECT_EQ(c.stream_backupFile(id), utf8(""));
        EXPECT_EQ(c.stream_banFile(id), utf8(""));
        EXPECT_EQ(c.stream_ripFile(id), utf8(""));
        EXPECT_EQ(c.stream_w3cLog(id), utf8(""));
        // The value getters answer the same for an unset option and for one set to its default.
        // Only the isSet getters tell the two apart, and the fallbacks depend on that difference.
        EXPECT_FALSE(c.stream_password_isSet(id));
        EXPECT_FALSE(c.stream_w3cLog_isSet(id));
    }
}

// One text given to an option and the text it reports afterwards. For a switch, "10" is read as
// the number 10, which is true and comes back as "1", while "true" has no digits, reads as 0 and
// comes back as "0". For maxuser, "-1" wraps to 4294967295, but the text "4294967295" is first
// clamped to 2147483647. Floating-point values come back with six significant digits, so 25000000
// gives "2.5e+07" and 1.0000001 gives "1".
struct conversionRow {
    const char *key;
    const char *written;
    const char *readBack;
};

// Text to value and back, as atoi and atof read numbers.
const conversionRow conversions[] = {
    {"namelookups", "10", "1"},
    {"namelookups", "true", "0"},
    {"namelookups", "yes", "0"},
    {"namelookups", "", "0"},
    {"namelookups", " 2", "1"},
    {"namelookups", "-1", "1"},
    {"portbase", "-1", "-1"},
    {"portbase", "12abc", "12"},
    {"portbase", "abc", "0"},
    {"portbase", "+7", "7"},
    {"portbase", "99999999999", "2147483647"},    // clamped, not wrapped
    {"portbase", "-99999999999", "-2147483648"},
    {"maxuser", "-1", "4294967295"},
    {"maxuser", "4294967295", "2147483647"},      // the one clamping conversion
    {"maxuser", "40", "40"},
    {"adaptivebuffersize", "2.50", "2.5"},
    {"adaptivebuffersize", "0.5", "0.5"},
    {"adaptivebuffersize", "25000000", "2.5e+07"},
    {"adaptivebuffersize", "x", "0"},
    {"adaptivebuffersize", "1.0000001", "1"},
    {"password", "  kept as is ", "  kept as is "},
    {"password", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
};

TEST(optionCatalogue, convertsTextToValueAndBack)
{
    for (const conversionRow &row : conversions) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.written);
        // A new object for every row, so that a conversion that stores nothing shows the default
        // and not the value of the row before.
        config c;
        const config::optionEntry *entry = c.findOption(row.key);
        ASSERT_NE(entry, nullptr);
        // Goes straight to the table entry, without setOption's key handling and its comparison
        // with the current text. The index 1 has no effect, as all keys in these rows are single
        // options.
        entry->assign(c, 1, row.written);
        EXPECT_EQ(entry->toString(c, 1), utf8(row.readBack));
    }
}

TEST(optionCatalogue, typedGettersSeeTheConvertedValues)
{
    config c;
    // The wrap to the largest unsigned value matters to the stream limits: a streammaxuser of -1
    // lies above any smaller maxuser and is then treated as 0.
    c.findOption("maxuser")->assign(c, 1, "-1");
    c.findOption("portbase")->assign(c, 1, "-1");
    c.findOption("adaptivebuffersize")->assign(c, 1, "2.50");
    // This switch is on by default, and the word "true" turns it off, because it holds no number
    // and reads as 0.
    c.findOption("yp2")->assign(c, 1, "true");
    EXPECT_EQ(c.maxUser(), 4294967295u);
    EXPECT_EQ(c.portBase(), -1);
    EXPECT_EQ(c.adaptiveBufferSize(), 2.5);
    EXPECT_FALSE(c.yp2());
    // The default is kept apart from the value, so assigning 2.50 must leave it at 1.
    EXPECT_EQ(c.findOption("adaptivebuffersize")->defaultAsString(c), utf8("1"));
}

TEST(optionCatalogue, singleOptionIgnoresTheIndex)
{
    config c;
    const config::optionEntry *entry = c.findOption("portbase");
    // Written at index 7 and read back at index 3: both reach the one value there is.
    entry->assign(c, 7, "40");
    EXPECT_EQ(c.portBase(), 40);
    EXPECT_EQ(entry->toString(c, 3), utf8("40"));
    EXPECT_EQ(entry->count(c), 1u);
    // The list stays empty even after an assignment, so code that walks the table must ask isMulti
    // first and read single options through toString.
    EXPECT_TRUE(entry->indices(c).empty());
}

TEST(optionCatalogue, perStreamValuesReadTheDefaultBelowTheHighestIndex)
{
    config c;
    const config::optionEntry *entry = c.findOption("streammaxuser");
    entry->assign(c, 5, "2");
    // The count is the highest stored index plus one, here 5 + 1, and not the number of stored
    // values, which is one.
    EXPECT_EQ(entry->count(c), 6u);
    EXPECT_EQ(c._stream_maxUser(3), 0u);
    // An index above the highest one is no error either; it reads the default just like the gap
    // below it.
    EXPECT_EQ(c._stream_maxUser(9), 0u);
    EXPECT_EQ(c._stream_maxUser(5), 2u);
    EXPECT_EQ(entry->toString(c, 5), utf8("2"));
    EXPECT_EQ(entry->toString(c, 4), utf8("0"));
    // Only the index that was written is listed. The gaps 0 to 4 are part of the count but have no
    // entry.
    EXPECT_EQ(entry->indices(c), (std::vector<storedIndex>{{5, true}}));
}

TEST(optionCatalogue, aHugeStreamNumberStoresOneValue)
{
    config c;
    const config::optionEntry *entry = c.findOption("streampath");
    entry->assign(c, 2000000000, "/far");
    entry->assign(c, 2147483647, "/last");
    // 2147483647 + 1 no longer fits a signed 32-bit number, so the count has to be kept in a type
    // that can hold 2147483648.
    EXPECT_EQ(entry->count(c), 2147483648u);
    // Two entries in ascending order: storage follows the values written and not the size of the
    // numbers, otherwise this test would need room for two billion values.
    EXPECT_EQ(entry->indices(c), (std::vector<storedIndex>{{2000000000, true}, {2147483647, true}}));
    EXPECT_EQ(c._stream_path(2000000000), utf8("/far"));
    // The neighbour just below a stored index still reads the default.
    EXPECT_EQ(c._stream_path(1999999999), utf8(""));
}

TEST(optionCatalogue, aliasesShareTheValueOfTheirOption)
{
    config c;
    // Both keys have an entry of their own in the table but lead to the same value, so a write
    // through either is seen through the other and through the getter.
    c.findOption("yport")->assign(c, 1, "8080");
    EXPECT_EQ(c.ypPort(), 8080);
    EXPECT_EQ(c.findOption("ypport")->toString(c, 1), utf8("8080"));
    c.findOption("destip")->assign(c, 1, "10.0.0.1");
    EXPECT_EQ(c.dstIp(), utf8("10.0.0.1"));
    // The opposite direction of the step above, which shows that the later write wins whichever
    // name it uses.
    c.findOption("dstip")->assign(c, 1, "10.0.0.2");
    EXPECT_EQ(c.findOption("destip")->toString(c, 1), utf8("10.0.0.2"));
}

TEST(optionCatalogue, setAndResetOfAStreamValue)
{
    config c;
    c.stream_introFile_set(4, "intro.mp3");
    EXPECT_TRUE(c.stream_introFile_isSet(4));
    EXPECT_EQ(c.stream_introFile(4), utf8("intro.mp3"));
    // The flag belongs to one index; setting 4 leaves the lower index 3 unset although the count
    // now covers it.
    EXPECT_FALSE(c.stream_introFile_isSet(3));

    // Brings back the default and clears the flag, but does not remove the entry, unlike
    // clearAllOptions.
    c.stream_introFile_reset(4);
    EXPECT_FALSE(c.stream_introFile_isSet(4));
    EXPECT_EQ(c.stream_introFile(4), utf8(""));
    // The reset index stays stored (with its flag clear), as a rewrite sees it.
    EXPECT_EQ(c.findOption("streamintrofile")->indices(c), (std::vector<storedIndex>{{4, false}}));

    c.stream_id_set(6, 6);
    EXPECT_EQ(c._stream_id(6), 6u);
    c.stream_songHistory_set(2, 0);
    // The flag records that a value was given and not that it is nonzero: 0 songs is a setting of
    // its own and must not be taken for the default 10.
    EXPECT_TRUE(c.stream_songHistory_isSet(2));
    EXPECT_EQ(c.stream_songHistory(2), 0);
}

TEST(optionCatalogue, clearAllOptionsBringsBackEveryDefault)
{
    config c;
    // Index 3 is used for every key; single options ignore it, and per-stream options get one
    // stored value that the clearing has to remove.
    for (const catalogueRow &row : catalogue)
        c.findOption(row.key)->assign(c, 3, "77");
    c.stream_password_set(8, "pw");
    c.clearAllOptions();
    for (const catalogueRow &row : catalogue) {
        SCOPED_TRACE(row.key);
        const config::optionEntry *entry = c.findOption(row.key);
        EXPECT_EQ(entry->toString(c, 3), utf8(row.defaultText));
        // A count of 0 shows that the per-stream entries are really gone. Values that were merely
        // reset would leave index 3 stored and the count at 4.
        EXPECT_EQ(entry->count(c), row.multi ? 0u : 1u);
    }
    EXPECT_FALSE(c.stream_password_isSet(8));
    // This flag was set by the loop over the catalogue and not by a setter, so clearing must cover
    // both ways of storing a value.
    EXPECT_FALSE(c.stream_allowRelay_isSet(3));
}

TEST(optionCatalogue, versionAndServiceTexts)
{
    EXPECT_EQ(getVersionString(), "2.0.0.27");
    EXPECT_EQ(config::getServiceName(), utf8("tw_vive2"));
    EXPECT_EQ(config::getLoggerStartupText(), utf8(""));
    // The trailing space is part of the text, as it stands in front of messages such as "[CONFIG]
    // Stream 1 does not have any passwords specified."
    EXPECT_EQ(config::logSectionName(), utf8("[CONFIG] "));
}

} // namespace
