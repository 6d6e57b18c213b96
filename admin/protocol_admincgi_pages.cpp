// The modes that answer with a document: the XML statistics and the artwork.
#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"

bool protocol_admincgi::mode_viewxml(timeSliceResult &result)
{
    if (requireSid(result))
        sendResponse(adminPages::statisticsXml(static_cast<std::uint32_t>(m_streamId), queryInt("page", 0),
                                               queryInt("iponly", 0), m_access == adminAuth::access::globalAdmin),
                     result);
    return true;
}

bool protocol_admincgi::mode_art(timeSliceResult &result)
{
    if (requireSid(result))
        sendResponse(adminPages::artResponse(static_cast<std::uint32_t>(m_streamId), m_value == "playing"), result);
    return true;
}
