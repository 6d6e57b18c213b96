// The sample configuration of the repository loads cleanly and describes a
// server that can start: valid stream configurations and passwords.
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uniString::utf8;

TEST(sampleConfig, loadsWithoutAWarningAndHasUsablePasswords)
{
    g_config.clearAllOptions();
    ASSERT_TRUE(g_config.load(std::string(TW_SOURCE_DIR) + "/conf/sample.conf"));
    EXPECT_TRUE(g_config.deferredLogMessages().empty());
    EXPECT_EQ(g_config.portBase(), 8000);
    EXPECT_TRUE(g_config.log());

    const config::streamConfigMap streams = g_config.getStreamConfigs();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.at(1).m_maxUsers, 16u);
    std::vector<utf8> errors;
    EXPECT_EQ(config::setupPasswords(streams, errors), 0);
    EXPECT_TRUE(errors.empty());
    g_config.clearAllOptions();
}

} // namespace
