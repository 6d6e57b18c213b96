#pragma once
// The handler of one request for /admin.cgi. The router hands it the
// connection and the parsed request; it authenticates the request, runs the
// mode the query names, sends the whole answer and closes. Only the title
// update (no answer at all) and the log view (streamed from the file) leave
// that pattern.
//
// A task: only its runner's thread calls it. It owns its socket and the log
// file it may have open, and closes both when deleted.
#include "admin/adminAuth.h"
#include "admin/crossSite.h"
#include "core/runnable.h"
#include "platform/delayTimer.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

class protocol_admincgi : public runnable {
public:
    protocol_admincgi(socketOps::tSOCKET socket, const uniString::utf8 &clientHost,
                      const uniString::utf8 &clientAddress, int clientPort, const httpRequestInfo &request);
    ~protocol_admincgi() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_admincgi"; }

    // Starts sending text, then closes; the caller returns result.
    void sendResponse(const uniString::utf8 &text, timeSliceResult &result);

    // "302 Found" to url, with a short HTML body.
    static uniString::utf8 redirectResponse(const uniString::utf8 &url);
    // The five XML special characters as entities; NUL and the other
    // control bytes but tab, line feed and carriage return are dropped.
    static uniString::utf8 htmlEscape(const uniString::utf8 &text);
    // "1 hours 2 minutes 5 seconds ": leading zero parts left out.
    static uniString::utf8 timeSpanText(std::uint32_t seconds);
    // What a title update makes of the query's song: valid UTF-8 as it is,
    // anything else read as Latin-1; control characters removed.
    static uniString::utf8 titleFromQuery(const uniString::utf8 &song);
    // A posted form: name=value pairs joined by "&", both halves
    // percent-decoded; a later name replaces an earlier one.
    static textMap postedFields(const uniString::utf8 &body);

    // The list a stream's entries belong to: its own when it keeps its own
    // file, else the server-wide list 0.
    static std::uint32_t banScopeOf(std::uint32_t id);
    static std::uint32_t ripScopeOf(std::uint32_t id);

    // The administration's answers that are the same for every request.
    static const char invalidResourceResponse[];
    static const char unauthorizedResponse[];
    // The refusal of an action that a page of another site asked for.
    static const char crossSiteResponse[];

private:
    using state_t = timeSliceResult (protocol_admincgi::*)();
    // A mode's handler: false when its condition does not hold, so that the
    // dispatcher tries the next mode.
    using mode_t = bool (protocol_admincgi::*)(timeSliceResult &);
    struct modeEntry {
        const char *name;
        mode_t run;
        bool changes;   // changes the server, so no page of another site may ask for it
    };
    static const modeEntry modeTable[];

    // Generic states.
    timeSliceResult state_Dispatch();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    timeSliceResult state_UpdateTitle();
    // The log view.
    timeSliceResult state_SendTailText();
    timeSliceResult state_TailLog();
    timeSliceResult state_SendBody();

    // The title a title update asks for: "song", else "artist - title"
    // (or the one of them given).
    uniString::utf8 titleOfRequest() const;
    timeSliceResult startSending(const uniString::utf8 &text, state_t next);
    timeSliceResult waitToSend() const;
    adminAuth::credentials credentialsOfRequest() const;
    crossSite::requestFields crossSiteFieldsOfRequest() const;
    // True when the mode asked for changes the server rather than shows it.
    bool changesServer() const;
    // Answers with the refusal, and logs it, when a page of another site asks
    // for a mode that changes the server.
    bool refuseToAnotherSite(timeSliceResult &result);
    timeSliceResult dispatchMode();

    // Who may do what (protocol_admincgi_rights.cpp).
    // True when what the request asks for is the server's, not one stream's.
    bool serverWide() const;
    // True when the authenticated credential opens what the request asks for.
    bool opensRequest() const;
    // The guard against guessing: which tables count this request's
    // failures, whether it is locked out of one of them, and what a right
    // password forgets.
    bool maySourcePasswordMatch() const;
    std::uint32_t guardedStream() const;
    bool lockedOut(time_t now) const;
    void countFailure(time_t now) const;
    void countSuccess() const;
    enum class admission { admitted, refuseAtOnce, refuseLate };
    // Authenticates, counts a wrong password and forgets failures after a
    // right one; whether the request goes on to its mode, and when not,
    // whether its refusal waits.
    admission admit();
    // The 401 answer; held back on a timer with holdBack.
    timeSliceResult refuse(bool holdBack);
    timeSliceResult state_DelayRefusal();

    // Query values.
    uniString::utf8 query(const char *name) const;
    int queryInt(const char *name, int fallback) const;
    // The sid rule of the modes that act on one stream: false, after
    // answering with a redirect to target, when the request names none.
    bool requireSid(timeSliceResult &result, const char *target = "/index.html");
    void redirect(timeSliceResult &result, const uniString::utf8 &url);
    void redirectToStream(timeSliceResult &result, const char *suffix = "");
    // The sid rule, then action on the stream and a redirect to its page.
    bool actOnStream(timeSliceResult &result, void (*action)(std::uint32_t));

    // Modes (protocol_admincgi_modes.cpp).
    bool mode_updinfo(timeSliceResult &result);
    bool mode_kicksrc(timeSliceResult &result);
    bool mode_kickdst(timeSliceResult &result);
    bool mode_resetxml(timeSliceResult &result);
    bool mode_rotate(timeSliceResult &result);
    bool mode_startrelay(timeSliceResult &result);
    void defaultPage(timeSliceResult &result);
    // Lists (protocol_admincgi_lists.cpp).
    bool mode_viewban(timeSliceResult &result);
    bool mode_bandst(timeSliceResult &result);
    bool mode_banip(timeSliceResult &result);
    bool mode_unbandst(timeSliceResult &result);
    bool mode_viewrip(timeSliceResult &result);
    bool mode_ripip(timeSliceResult &result);
    bool mode_unripdst(timeSliceResult &result);
    bool mode_ripdst(timeSliceResult &result);
    uniString::utf8 dottedAddressFromQuery() const;
    bool hasAddressQuads(bool withFourth) const;
    void addBan(timeSliceResult &result, const uniString::utf8 &address, int mask);
    void addReserved(timeSliceResult &result, const uniString::utf8 &address);
    // Pages and documents (protocol_admincgi_pages.cpp).
    bool mode_viewxml(timeSliceResult &result);
    bool mode_art(timeSliceResult &result);
    // The log view (protocol_admincgi_log.cpp).
    bool mode_viewlog(timeSliceResult &result);
    void handle_viewlog(timeSliceResult &result, std::uint32_t streamId, bool tail);
    // Reopens the log file when its name now holds another file.
    void followRotation();
    // The reload (protocol_admincgi_reload.cpp).
    bool mode_reload(timeSliceResult &result);
    // Authhash management (protocol_admincgi_authhash.cpp).
    bool mode_processing(timeSliceResult &result);
    bool mode_authhashPost(timeSliceResult &result);
    bool mode_register(timeSliceResult &result);

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_clientHost;
    uniString::utf8 m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;        // "[DST host:port]"
    httpRequestInfo m_request;
    time_t m_lastActivity = 0;          // the send time-out counts from it
    state_t m_state;
    state_t m_nextState = nullptr;      // where state_Send goes when all is out
    const unsigned char *m_outputPointer = nullptr;
    size_t m_outputRemaining = 0;
    uniString::utf8 m_outputText;

    // What the dispatcher has in hand.
    adminAuth::access m_access = adminAuth::access::refused;
    uniString::utf8 m_mode;
    int m_sid = 0;                      // query "sid"; 0 when absent or not a number
    int m_streamId = 1;                 // sid, or 1 when sid is 0
    uniString::utf8 m_value;            // the query parameter named like the mode
    bool m_done = false;                // the mode ended the task without an answer
    delayTimer m_refusalDelay;          // holds back the answer to a wrong password

    // The log view.
    std::FILE *m_logFile = nullptr;
    bool m_tail = false;
    uniString::utf8 m_pageHead;
    uniString::utf8 m_pageTail;
    std::vector<unsigned char> m_readBuffer;
};
