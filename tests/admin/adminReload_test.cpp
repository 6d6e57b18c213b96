// The configuration reload: what a changed file does to running streams and
// to the running configuration.
#include "admin/adminReload.h"
#include "config/credentialMap.h"
#include "tests/core/coreTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

using adminReload::outcome;

namespace {

constexpr char baseConfig[] = "password=src\nadminpassword=adm\nstreamid_1=1\nstreampassword_1=p1\n"
                              "streammaxuser_1=10\n";

class Reload : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storeTest::SetUp();
        write(baseConfig);
        ASSERT_TRUE(g_config.load(m_file.string()));
        config::setupPasswords(g_config.getStreamConfigs());
    }
    void TearDown() override
    {
        passwordAuthMap.replace({});
        adminPasswordAuthMap.replace({});
        storeTest::TearDown();
    }

    void write(const std::string &text) { testSupport::writeFile(m_file, text); }

    testSupport::tempDir m_dir;
    std::filesystem::path m_file = m_dir.path() / "reload.conf";
};

TEST_F(Reload, AnUnchangedFileTouchesNoStream)
{
    coretest::logCapture log;
    streamData *stream = icySource(1);
    EXPECT_EQ(adminReload::reloadConfiguration(false), outcome::unchanged);
    EXPECT_FALSE(stream->isDead());
    const std::string file = m_file.string();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [CONFIG] Starting stream config reload from `" + file + "'",
                                                     "I [CONFIG] No updates required for stream config# 1",
                                                     "I [CONFIG] Completed stream config reload from `" + file + "'."}));
}

TEST_F(Reload, ANewListenerLimitKeepsTheSource)
{
    streamData *stream = icySource(1);
    write(std::string(baseConfig) + "streammaxuser_1=5\n");
    EXPECT_EQ(adminReload::reloadConfiguration(false), outcome::unchanged);
    EXPECT_FALSE(stream->isDead());
    EXPECT_EQ(stream->streamMaxUser(), 5);
}

struct disconnectCase {
    const char *name;
    std::string file;
    bool force;
};

void PrintTo(const disconnectCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReloadDisconnects : public Reload, public ::testing::WithParamInterface<disconnectCase> {};

TEST_P(ReloadDisconnects, TheSourceGoes)
{
    streamData *stream = icySource(1);
    write(GetParam().file);
    EXPECT_EQ(adminReload::reloadConfiguration(GetParam().force), outcome::changed);
    EXPECT_TRUE(stream->isDead());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReloadDisconnects,
    ::testing::Values(
        disconnectCase{"NewStreamPassword", "password=src\nadminpassword=adm\nstreamid_1=1\nstreampassword_1=p2\n"
                                            "streammaxuser_1=10\n",
                       false},
        disconnectCase{"NewGlobalPassword", "password=src2\nadminpassword=adm\nstreamid_1=1\nstreampassword_1=p1\n"
                                            "streammaxuser_1=10\n",
                       false},
        disconnectCase{"SecondStreamAdded", std::string(baseConfig) + "streamid_2=2\n", false},
        disconnectCase{"ConfigurationRemoved", "password=src\nadminpassword=adm\nstreamid_2=2\n", false},
        disconnectCase{"Forced", baseConfig, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Reload, RequiringConfigurationsDropsUnconfiguredStreams)
{
    coretest::logCapture log;
    streamData *configured = icySource(1);
    streamData *stray = icySource(5);
    write(std::string(baseConfig) + "requirestreamconfigs=1\n");
    EXPECT_EQ(adminReload::reloadConfiguration(false), outcome::changed);
    EXPECT_TRUE(g_config.requireStreamConfigs());
    EXPECT_FALSE(configured->isDead());
    EXPECT_TRUE(stray->isDead());
    EXPECT_TRUE(log.waitFor("I [CONFIG] Killing source for stream#5 as it is not in the known stream config(s)."));
}

// A file that cannot be read is not a file without streams and passwords.
TEST_F(Reload, AnUnreadableFileChangesNothing)
{
    coretest::logCapture log;
    streamData *stream = icySource(1);
    std::filesystem::remove(m_file);
    EXPECT_EQ(adminReload::reloadConfiguration(false), outcome::failed);
    EXPECT_FALSE(stream->isDead());
    EXPECT_EQ(g_config.password(), uniString::utf8("src"));
    EXPECT_EQ(g_config.getStreamConfigs().size(), 1u);
    EXPECT_TRUE(log.waitFor("E [CONFIG] Could not read `" + m_file.string()
                            + "'. Stream config reload aborted; nothing was changed."));
}

TEST_F(Reload, AnEmptyGlobalPasswordIsRefused)
{
    coretest::logCapture log;
    write("adminpassword=adm\nstreamid_1=1\nstreampassword_1=p1\nstreammaxuser_1=10\n");
    adminReload::reloadConfiguration(false);
    EXPECT_EQ(g_config.password(), uniString::utf8("src"));
    EXPECT_FALSE(passwordAuthMap.token(0).empty());
    EXPECT_TRUE(log.waitFor("E [CONFIG] 'password' cannot be set to empty. Not applying this change."));
}

TEST_F(Reload, TheCredentialsFollowTheFile)
{
    write(std::string(baseConfig) + "streamid_2=2\nstreamadminpassword_2=adm2\n");
    adminReload::reloadConfiguration(false);
    EXPECT_EQ(adminPasswordAuthMap.token(2), adminCredentialToken("adm2"));
}

} // namespace
