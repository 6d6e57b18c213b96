// What /admin.cgi reads from a request before any mode runs: the request
// line's query, the Authorization and Referer fields, who the credentials
// make the caller, whether the fields a browser adds name another site,
// the title a song parameter gives, what page 5 makes of a source's
// metadata document and the fields of a posted form.
//
// Input: four lines (request target, Authorization, Referer, then the rest
// as a metadata document), split at line feeds; missing lines are empty.
// The site check also reads the Authorization line as the Host field and
// the Referer line as the Origin field.
#include "admin/adminAuth.h"
#include "admin/adminPages.h"
#include "admin/crossSite.h"
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "protocols/listener/httpRequestInfo.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// One stream with passwords of its own, one with the server's.
void configureOnce()
{
    static const bool done = [] {
        g_config.setOption("password", "src");
        g_config.setOption("adminpassword", "adm");
        g_config.setOption("streamid_1", "1");
        g_config.setOption("streampassword_1", "src1");
        g_config.setOption("streamadminpassword_1", "adm1");
        g_config.setOption("streamid_2", "2");
        config::setupPasswords(g_config.getStreamConfigs());
        return true;
    }();
    (void)done;
}

// The next line of the input from at on; at moves past its line feed.
std::string takeLine(const std::string &input, size_t &at)
{
    if (at >= input.size())
        return std::string();
    const size_t end = input.find('\n', at);
    const std::string line = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    return line;
}

uniString::utf8 valueOf(const textMap &map, const char *name)
{
    return mapGetString(map, uniString::utf8(name), uniString::utf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    configureOnce();
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    const std::string target = takeLine(input, at);
    const std::string authorization = takeLine(input, at);
    const std::string referer = takeLine(input, at);

    httpRequestInfo request;
    if (request.parseRequestLine("GET " + target + " HTTP/1.1") == httpRequestInfo::requestLineStatus::parsed) {
        adminAuth::credentials given;
        given.pass = valueOf(request.queryParams, "pass");
        given.mode = valueOf(request.queryParams, "mode");
        given.sid = mapGetInt(request.queryParams, uniString::utf8("sid"), 0);
        given.authorization = authorization;
        given.referer = referer;
        adminAuth::triesPassword(given);
        adminAuth::authenticate(given);
        protocol_admincgi::titleFromQuery(valueOf(request.queryParams, "song"));
    }
    adminAuth::refererOpensStream(uniString::utf8(referer), uniString::utf8(target), 1);
    crossSite::markOf({uniString::utf8(authorization), uniString::utf8(target), uniString::utf8(referer),
                       uniString::utf8(referer)});
    // The rest is also read as a posted authhash form.
    adminPages::metadataAsData(uniString::utf8(input.substr(at)));
    protocol_admincgi::postedFields(uniString::utf8(input.substr(at)));
    fuzzsupport::settleLogger();
    return 0;
}
