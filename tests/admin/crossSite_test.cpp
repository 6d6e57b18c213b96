// What marks a request as asked for by a page of another site: the fields a
// browser adds, compared with the request's Host.
#include "admin/crossSite.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct siteCase {
    const char *name;
    crossSite::requestFields fields;   // host, Sec-Fetch-Site, Origin, Referer
    std::string markedBy;              // the field that marks it, "" for none
};

void PrintTo(const siteCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string ours = "127.0.0.1:8000";

const siteCase siteCases[] = {
    {"NoFields", {ours, "", "", ""}, ""},
    {"FetchSiteCrossSite", {ours, "cross-site", "", ""}, "Sec-Fetch-Site"},
    {"FetchSiteInCapitals", {ours, " Cross-Site ", "", ""}, "Sec-Fetch-Site"},
    {"FetchSiteSameOrigin", {ours, "same-origin", "http://127.0.0.1:8000", ""}, ""},
    {"FetchSiteNone", {ours, "none", "", ""}, ""},
    {"FetchSiteCrossSiteWithoutHost", {"", "cross-site", "", ""}, "Sec-Fetch-Site"},
    {"OriginOfThisServer", {ours, "", "http://127.0.0.1:8000", ""}, ""},
    {"OriginOfAnotherPort", {ours, "same-site", "http://127.0.0.1:9000", ""}, "Origin"},
    {"OriginOfAnotherHost", {ours, "", "http://evil.example", ""}, "Origin"},
    {"OpaqueOrigin", {ours, "", "null", ""}, "Origin"},
    {"HostNamesWithoutCase", {"Radio.Example:8000", "", "http://radio.EXAMPLE:8000", ""}, ""},
    {"HostWithoutPortAndDefaultPorts", {"radio.example", "", "https://radio.example", "http://radio.example/a"}, ""},
    {"HostWithoutPortAndAnotherPort", {"radio.example", "", "http://radio.example:8000", ""}, "Origin"},
    {"HostWithTheDefaultPortWritten", {"radio.example:80", "", "http://radio.example", ""}, ""},
    {"HostWithAPortAndADefaultOrigin", {ours, "", "http://127.0.0.1", ""}, "Origin"},
    {"RefererOfThisServer", {ours, "", "", "http://127.0.0.1:8000/admin.cgi?sid=1&mode=viewban"}, ""},
    {"RefererWithUserInformation", {ours, "", "", "http://admin:pw@127.0.0.1:8000/admin.cgi"}, ""},
    {"RefererOfAnotherHost", {ours, "", "", "https://evil.example/127.0.0.1:8000/admin.cgi"}, "Referer"},
    {"RefererWhoseUserInformationLooksLikeUs", {ours, "", "", "http://127.0.0.1:8000@evil.example/"}, "Referer"},
    {"RefererThatIsNoUrl", {ours, "", "", "admin.cgi?sid=0"}, ""},
    {"OriginThatIsNoUrl", {ours, "", "://", ""}, ""},
    {"NoHostToCompareWith", {"", "", "http://evil.example", "http://evil.example/"}, ""},
    {"Ipv6Host", {"[::1]:8000", "", "http://[::1]:8000", ""}, ""},
    {"AnotherIpv6Host", {"[::1]:8000", "", "http://[::2]:8000", ""}, "Origin"},
    {"UnclosedIpv6Host", {"[::1", "", "http://[::1", ""}, ""},
};

class CrossSite : public ::testing::TestWithParam<siteCase> {};

TEST_P(CrossSite, MarksOnlyAnotherSitesRequests)
{
    const std::string mark = crossSite::markOf(GetParam().fields);
    EXPECT_EQ(mark.substr(0, mark.find(':')), GetParam().markedBy) << mark;
}

INSTANTIATE_TEST_SUITE_P(Fields, CrossSite, ::testing::ValuesIn(siteCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CrossSiteMark, NamesTheFieldAndItsValueCut)
{
    EXPECT_EQ(crossSite::markOf({ours, "", "http://evil.example", ""}), "Origin: http://evil.example");
    const std::string longReferer = "http://evil.example/" + std::string(500, 'a');
    EXPECT_EQ(crossSite::markOf({ours, "", "", longReferer}), "Referer: " + longReferer.substr(0, 200));
}

} // namespace
