#include "protocols/listener/builtinFiles.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/fileUtil.h"
#include "platform/stringUtil.h"
#include "protocols/listener/builtinContent.h"
#include "protocols/listener/httpRequestInfo.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

using uniString::utf8;

namespace {

constexpr char okHeader[] = "HTTP/1.1 200 OK\r\n";

struct fileCloser {
    void operator()(FILE *file) const noexcept { fclose(file); }
};

// Every byte of a regular file of at most maxFileBytes; nothing for any
// other file. Checking the type first keeps a FIFO from blocking the runner
// in open(); reading at most one byte past the bound catches a file that
// grew after the check.
std::optional<utf8> readSmallFile(const utf8 &name)
{
    struct stat status {};
    if (::stat(name.charData(), &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<unsigned long long>(status.st_size) > builtinFiles::maxFileBytes)
        return std::nullopt;
    std::unique_ptr<FILE, fileCloser> file(openFile(name, "rb"));
    if (!file)
        return std::nullopt;
    utf8 content(builtinFiles::maxFileBytes + 1, 0);
    const size_t got = fread(content.data(), 1, content.size(), file.get());
    if (got > builtinFiles::maxFileBytes || ferror(file.get()))
        return std::nullopt;
    content.resize(got);
    return content;
}

utf8 upToFirstZero(const utf8 &text)
{
    return utf8(text.substr(0, text.find(static_cast<unsigned char>(0))));
}

utf8 plainFileHeader(const utf8 &contentType, size_t length)
{
    return utf8(okHeader) + "Content-Type:" + headerSafeText(contentType) + "\r\nConnection:close\r\nContent-Length:"
           + toString(length) + "\r\n\r\n";
}

// A file served whole with its own header, both cached after the first
// successful read. The header goes into its cache before the body, because
// a body in the cache is what tells other threads that both are there.
utf8 cachedFileResponse(const utf8 &fileName, const utf8 &contentType, config::cachedText &bodyCache,
                        config::cachedText &headerCache, const utf8 &builtinBody)
{
    if (!fileName.empty()) {
        if (bodyCache.get().empty()) {
            const std::optional<utf8> body = readSmallFile(fileName);
            if (body && !body->empty()) {
                headerCache.set(plainFileHeader(contentType, body->size()));
                bodyCache.set(*body);
            }
        }
        const utf8 body = bodyCache.get();
        if (!body.empty())
            return headerCache.get() + body;
    }
    return plainFileHeader(contentType, builtinBody.size()) + builtinBody;
}

// The sheet a file names: read until the cache holds something. An empty
// file stands for the built-in sheet; an unreadable one leaves the cache
// empty, so that it is tried again.
utf8 styleSheetFromFile(const utf8 &fileName)
{
    if (g_config.m_adminCssCache.get().empty()) {
        const std::optional<utf8> text = readSmallFile(fileName);
        if (text)
            g_config.m_adminCssCache.set(text->empty() ? builtinContent::styleSheetV2() : upToFirstZero(*text));
    }
    const utf8 cached = g_config.m_adminCssCache.get();
    return cached.empty() ? builtinContent::styleSheetV2() : cached;
}

utf8 withLength(const char *contentType, const utf8 &body)
{
    return utf8(okHeader) + "Content-Type:" + contentType + "\r\nContent-Length:" + toString(body.size())
           + "\r\n\r\n" + body;
}

} // namespace

namespace builtinFiles {

utf8 robotsResponse()
{
    return cachedFileResponse(g_config.robotsTxtFile(), "text/plain", g_config.m_robotsTxtBody,
                              g_config.m_robotsTxtHeader, builtinContent::robotsTxt());
}

utf8 faviconResponse()
{
    return cachedFileResponse(g_config.faviconFile(), g_config.faviconFileMimeType(), g_config.m_faviconBody,
                              g_config.m_faviconHeader, builtinContent::favicon());
}

utf8 styleSheetResponse()
{
    const utf8 choice = g_config.adminCssFile();
    const utf8 sheet = choice == "v2"   ? builtinContent::styleSheetV2()
                       : choice == "v1" ? builtinContent::styleSheetV1()
                                        : styleSheetFromFile(choice);
    return withLength("text/css", sheet);
}

utf8 crossDomainResponse()
{
    const std::optional<utf8> file = readSmallFile(g_config.flashPolicyFile());
    const utf8 policy = file ? upToFirstZero(*file) : utf8();
    return policy.empty() ? utf8(MSG_HTTP_404) : withLength("text/xml", policy);
}

} // namespace builtinFiles
