// The ban and reserved-IP list pages and the frame of the log view.
#include "admin/adminPages.h"

#include "platform/escape.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"

using uniString::utf8;

namespace adminPages {

namespace {

utf8 number(long long value)
{
    return utf8(toString(value));
}

// Leaves a table, a row, a cell and a font element open. entryList closes the font element, and
// the page functions close the cell, the row and the table, so a change here needs matching
// changes there.
constexpr char listTableOpen[] = "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                                 "<td valign=\"top\" width=\"30%\"><font class=\"default\">";

// Puts name and value into the attributes as they are. A caller passes text without quotes or
// markup, as with the fixed words and numbers used here.
utf8 hidden(const char *name, const utf8 &value)
{
    return utf8("<input type=\"hidden\" name=\"") + name + "\" value=\"" + value + "\">";
}

// The text inputs ip1 to ipN of an address form.
utf8 quadInputs(int count, int size)
{
    utf8 inputs;
    for (int i = 1; i <= count; ++i) {
        // The dot goes before every box but the first, so a count of 3 gives ip1.ip2.ip3 with no
        // dot at the end.
        if (i > 1)
            inputs += ".";
        inputs += "<input type=\"text\" name=\"ip" + number(i) + "\" size=\"" + number(size) + "\" maxlength=\"3\">";
    }
    return inputs;
}

// A form that the dispatcher takes as one of the address modes.
utf8 addressForm(const char *heading, const char *mode, std::uint32_t streamId, const utf8 &fields,
                 const char *submit)
{
    // The fields argument is finished markup and is inserted unescaped. The stream id travels as
    // the hidden sid.
    return utf8("<form method=\"url\" action=\"/admin.cgi\"><b>") + heading + "</b><br>" + hidden("mode", mode)
           + hidden("sid", number(streamId)) + fields + " <input type=\"submit\" value=\"" + submit
           + "\"> <input type=\"reset\" value=\"Clear\"></form>";
}

utf8 banEntryLine(std::uint32_t streamId, const banList::entry &entry)
{
    // The address is escaped twice over for two places: as entities for the visible text and
    // URL-encoded for the link. The link carries the mask as well as the address, so a
    // single-address ban and a subnet ban on the same address give different links.
    return "<li><b>" + escapeEntities(entry.m_ip) + "</b> : <b>" + escapeEntities(entry.m_comment) + "</b> - "
           + (entry.m_mask == 255 ? "single ip" : "subnet") + " ban - <a href=\"/admin.cgi?mode=unbandst&bandst="
           + urlEncode(entry.m_ip) + "&banmsk=" + number(entry.m_mask) + "&sid=" + number(streamId)
           + "\">unban</a>";
}

utf8 ripEntryLine(std::uint32_t streamId, const ripList::entry &entry)
{
    return "<li><b>" + escapeEntities(entry.m_ip) + "</b> - <a href=\"/admin.cgi?sid=" + number(streamId)
           + "&mode=unripdst&ripdst=" + urlEncode(entry.m_ip) + "\">Clear Entry</a>";
}

// The list column: "No ... Entries", or a numbered list of lines.
template <typename Entry, typename Line>
utf8 entryList(const std::vector<Entry> &entries, const char *none, const char *heading, Line line)
{
    // Both results end the font element that listTableOpen began, so the page can close the cell
    // next in either case.
    if (entries.empty())
        return utf8("<b>") + none + "</b><br></font>";
    utf8 list = utf8("<b>") + heading + "</b><ol>";
    for (const Entry &entry : entries)
        list += line(entry);
    return list + "</ol></font>";
}

} // namespace

utf8 banPage(std::uint32_t streamId, const std::vector<banList::entry> &entries)
{
    const utf8 list = entryList(entries, "No Ban Entries", "Ban Entry List:",
                                [streamId](const banList::entry &e) { return banEntryLine(streamId, e); });
    // Both forms send ip1 to ip4 and banmsk. In the subnet form the visible ".0" is plain text and
    // the hidden ip4 supplies the last number: typing 10, 1 and 2 sends 10, 1, 2, 0 with mask 0.
    const utf8 forms =
        addressForm("Ban a Single IP", "banip", streamId, quadInputs(4, 3) + hidden("banmsk", "255"),
                    "Ban Single Host")
        + addressForm("Ban an Entire Subnet", "banip", streamId,
                      quadInputs(3, 1) + ".0" + hidden("ip4", "0") + hidden("banmsk", "0"), "Ban Whole Subnet");
    return htmlResponse(pageStart("Ban List", streamId) + listTableOpen + list + "</td><td valign=\"top\">" + forms
                            + "</td></tr></table>" + pageEnd,
                        false);
}

utf8 ripPage(std::uint32_t streamId, const std::vector<ripList::entry> &entries)
{
    const utf8 list = entryList(entries, "No Reserved IP Entries", "Reserved IP Entry List:",
                                [streamId](const ripList::entry &e) { return ripEntryLine(streamId, e); });
    // No mask field here: a reservation is identified by its address alone, as in the link of
    // ripEntryLine.
    const utf8 form = addressForm("Reserve Connection Slot for an IP", "ripip", streamId, quadInputs(4, 3), "Reserve IP");
    return htmlResponse(pageStart("Reserved IP List", streamId) + listTableOpen + list + "</td><td valign=\"top\">"
                            + form + "</td></tr></table>" + pageEnd,
                        false);
}

utf8 logPageHead(std::uint32_t streamId, bool tail)
{
    const char *tailing = tail ? " (Tailing)" : "";
    // The response has no Content-Length, and the closing of the connection marks its end. The pre
    // element stays open so that the caller can send log text after this head.
    return utf8("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n") + referrerPolicyField + "\r\n"
           + pageStart(utf8("Log") + tailing, streamId) + "<b>Tarnwell Log" + tailing + "</b><pre>";
}

} // namespace adminPages
