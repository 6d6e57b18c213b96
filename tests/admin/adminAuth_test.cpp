// Who a request is: the credential rules of "pass" and of a Basic header,
// the referer rule, and the levels the administration tells apart.
#include "admin/adminAuth.h"

#include "config/config.h"
#include "config/credentialMap.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

using level = adminAuth::access;
using uniString::utf8;

namespace {

// Stream 1 has no passwords of its own, stream 2 both, stream 3 only a
// source password; stream 7 is not configured.
class AdminAuth : public ::testing::Test {
protected:
    AdminAuth()
        : m_options({{"password", "src"},
                     {"adminpassword", "adm"},
                     {"streamid_1", "1"},
                     {"streamid_2", "2"},
                     {"streampassword_2", "src2"},
                     {"streamadminpassword_2", "adm2"},
                     {"streamid_3", "3"},
                     {"streampassword_3", "src3"}})
    {
        config::setupPasswords(g_config.getStreamConfigs());
    }
    ~AdminAuth() override
    {
        passwordAuthMap.replace({});
        adminPasswordAuthMap.replace({});
    }

    coretest::optionScope m_options;
};

std::string basic(const std::string &password)
{
    return "Basic " + uniString::toStdString(adminCredentialToken(utf8(password)));
}

struct authCase {
    const char *name;
    const char *pass;
    std::string authorization;
    int sid;
    const char *mode;
    const char *referer;
    adminAuth::access expected;
};

void PrintTo(const authCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string admToken = uniString::toStdString(adminCredentialToken(utf8("adm")));
const std::string srcToken = uniString::toStdString(adminCredentialToken(utf8("src")));
const std::string adm2Token = uniString::toStdString(adminCredentialToken(utf8("adm2")));
const std::string src2Token = uniString::toStdString(adminCredentialToken(utf8("src2")));

const authCase authCases[] = {
    {"NoCredential", "", "", 1, "", "", level::refused},
    {"WrongPass", "nope", "", 1, "", "", level::refused},
    {"SourcePasswordOfItsStream", "src", "", 0, "updinfo", "", level::source},
    {"SourcePasswordOfAnotherStream", "src", "", 2, "", "", level::refused},
    {"StreamsOwnSourcePassword", "src2", "", 2, "", "", level::source},
    {"OwnSourcePasswordWithoutOwnAdmin", "src3", "", 3, "", "", level::source},
    {"GlobalSourceTokenAsPass", srcToken.c_str(), "", 1, "", "", level::source},
    {"GlobalSourceTokenOnAStreamWithItsOwn", srcToken.c_str(), "", 2, "", "", level::refused},
    {"GlobalAdminPassword", "adm", "", 0, "", "", level::globalAdmin},
    {"GlobalAdminPasswordOnUnconfiguredStream", "adm", "", 7, "", "", level::globalAdmin},
    {"GlobalAdminPasswordOnStreamWithOwnAdmin", "adm", "", 2, "", "", level::refused},
    {"GlobalAdminTokenAsPassOnTheServer", admToken.c_str(), "", 0, "", "", level::globalAdmin},
    {"GlobalAdminTokenAsPassOnStreamWithOwnAdmin", admToken.c_str(), "", 2, "", "", level::refused},
    {"StreamAdminTokenAsPass", adm2Token.c_str(), "", 2, "", "", level::streamAdmin},
    {"StreamSourceTokenAsPass", src2Token.c_str(), "", 2, "updinfo", "", level::source},
    {"GlobalAdminPasswordFromTheSummaryForViewxml", "adm", "", 2, "viewxml", "http://h:8000/admin.cgi?sid=0",
     level::globalAdmin},
    {"StreamAdminOnItsStream", "adm2", "", 2, "", "", level::streamAdmin},
    {"StreamAdminOnAnotherStream", "adm2", "", 1, "", "", level::refused},
    {"WrongPassBeatsAGoodHeader", "nope", basic("adm"), 0, "", "", level::refused},
    {"BasicGlobalAdmin", "", basic("adm"), 0, "", "", level::globalAdmin},
    {"BasicGlobalAdminOnStreamWithoutOwnAdmin", "", basic("adm"), 3, "", "", level::globalAdmin},
    {"BasicGlobalAdminOnUnconfiguredStream", "", basic("adm"), 7, "", "", level::globalAdmin},
    {"BasicGlobalAdminOnStreamWithOwnAdmin", "", basic("adm"), 2, "", "", level::refused},
    {"BasicFromTheSummaryForViewxml", "", basic("adm"), 2, "viewxml", "http://h:8000/admin.cgi?sid=0",
     level::globalAdmin},
    {"BasicFromThePlainAdminPageForRegister", "", basic("adm"), 2, "register", "http://h/x/admin.cgi",
     level::globalAdmin},
    {"BasicRefererWithMoreAfterIt", "", basic("adm"), 2, "viewxml", "http://h/admin.cgi?sid=0&mode=x",
     level::refused},
    {"BasicRefererForAnotherMode", "", basic("adm"), 2, "viewban", "http://h/admin.cgi?sid=0", level::refused},
    {"BasicPollFromTheStreamsAuthhashPage", "", basic("adm"), 2, "processing",
     "http://h/admin.cgi?sid=2&mode=register", level::globalAdmin},
    {"BasicPollFromAnotherStreamsPage", "", basic("adm"), 2, "processing", "http://h/admin.cgi?sid=3&mode=register",
     level::refused},
    {"BasicStreamAdmin", "", basic("adm2"), 2, "", "", level::streamAdmin},
    {"BasicSourcePasswordIsNoAdmin", "", basic("src"), 1, "updinfo", "", level::refused},
    {"BasicWithoutCredential", "", "Basic", 0, "", "", level::refused},
    {"BasicOfAnEmptyPassword", "", basic(""), 0, "", "", level::refused},
    {"OtherSchemeWordIsIgnored", "", "Foo " + admToken, 0, "", "", level::globalAdmin},
};

class AdminAuthCases : public AdminAuth, public ::testing::WithParamInterface<authCase> {};

TEST_P(AdminAuthCases, DecidesWhoTheRequestIs)
{
    const authCase &c = GetParam();
    adminAuth::credentials request;
    request.pass = c.pass;
    request.authorization = c.authorization;
    request.referer = c.referer;
    request.mode = c.mode;
    request.sid = c.sid;
    EXPECT_EQ(adminAuth::authenticate(request), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Credentials, AdminAuthCases, ::testing::ValuesIn(authCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without an administrator password of its own in the file, start-up makes
// the source password the administrator's: that password then opens all.
TEST_F(AdminAuth, AnAdminPasswordEqualToTheSourcePasswordIsTheAdministrators)
{
    g_config.setOption("adminpassword", "src");
    config::setupPasswords(g_config.getStreamConfigs());
    adminAuth::credentials request;
    request.pass = "src";
    EXPECT_EQ(adminAuth::authenticate(request), level::globalAdmin);
}

// One rule for a password however it is written: with stream 1's own
// administrator, the server's administrator password opens the server
// (sid 0) and not stream 1, as it is, as a token in "pass" or with Basic.
TEST_F(AdminAuth, APasswordOpensTheSameInEveryForm)
{
    g_config.setOption("streamadminpassword_1", "adm1");
    config::setupPasswords(g_config.getStreamConfigs());
    const struct {
        const char *form;
        std::string pass;
        std::string authorization;
    } forms[] = {{"as it is", "adm", ""}, {"token in pass", admToken, ""}, {"Basic", "", basic("adm")}};
    for (const auto &form : forms) {
        adminAuth::credentials request;
        request.pass = form.pass;
        request.authorization = form.authorization;
        request.sid = 0;
        EXPECT_EQ(adminAuth::authenticate(request), level::globalAdmin) << form.form;
        request.sid = 1;
        EXPECT_EQ(adminAuth::authenticate(request), level::refused) << form.form;
    }
}

TEST(AdminAuthText, BasicTokenIsTheSecondWord)
{
    EXPECT_EQ(adminAuth::basicToken(utf8("Basic  abc  def")), utf8("abc"));
    EXPECT_EQ(adminAuth::basicToken(utf8("Basic")), utf8());
    EXPECT_TRUE(adminAuth::constantTimeEquals(utf8("abc"), utf8("abc")));
    EXPECT_FALSE(adminAuth::constantTimeEquals(utf8("abc"), utf8("abd")));
    EXPECT_FALSE(adminAuth::constantTimeEquals(utf8("abc"), utf8("abcd")));
}

} // namespace
