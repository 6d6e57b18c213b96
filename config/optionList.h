#pragma once
// The option catalogue: every option of the configuration file, in one table.
// The configuration object expands it into its storage members, its getters
// and its key table, so a new option is one line here and nothing else.
//
// SINGLE(type, key, getter, default)   a single option with a getter
// HIDDEN(type, key, default)           a single option that nothing reads back
// STREAM(kind, type, key, name, default)
//     a per-stream option ("key_N" in the file); its getters are built from
//     name: _stream_<name>(id) always, and by kind
//       ID    the stream list itself: stream_<name>_set only
//       TWIN  stream_<name>_set / _reset
//       RELAY stream_<name>(id), stream_<name>_set / _reset
//       FULL  stream_<name>(id), stream_<name>_isSet(id), stream_<name>_set / _reset
//
// Types: bool, int (signed 32-bit), unsigned (unsigned 32-bit), double, text.
// Two keys are aliases of options in this table (see configAliases).

#define TW_CONFIG_OPTIONS(SINGLE, HIDDEN, STREAM)                                        \
    SINGLE(bool, configrewrite, configRewrite, false)                                    \
    SINGLE(text, logfile, logFile, "/tmp/tw_serv.log")                                   \
    SINGLE(bool, screenlog, screenLog, true)                                             \
    SINGLE(bool, log, log, true)                                                         \
    SINGLE(int, portbase, portBase, 8000)                                                \
    SINGLE(bool, namelookups, nameLookups, false)                                        \
    SINGLE(int, autodumpsourcetime, autoDumpSourceTime, 30)                              \
    SINGLE(unsigned, maxheaderlinesize, maxHeaderLineSize, 2048)                         \
    SINGLE(unsigned, maxheaderlinecount, maxHeaderLineCount, 100)                        \
    SINGLE(text, password, password, "")                                                 \
    SINGLE(text, adminpassword, adminPassword, "")                                       \
    SINGLE(int, buffertype, bufferType, 0)                                               \
    SINGLE(unsigned, fixedbuffersize, fixedBufferSize, 1048576)                          \
    SINGLE(double, adaptivebuffersize, adaptiveBufferSize, 1)                            \
    SINGLE(unsigned, bufferhardlimit, bufferHardLimit, 16777216)                         \
    SINGLE(int, metainterval, metaInterval, 8192)                                        \
    SINGLE(text, introfile, introFile, "")                                               \
    SINGLE(text, backupfile, backupFile, "")                                             \
    SINGLE(unsigned, maxspecialfilesize, maxSpecialFileSize, 30000000)                   \
    HIDDEN(text, specialfiletmpdir, "/tmp/")                                             \
    SINGLE(text, hvancipherkey, hvanCipherKey, "plumbo")                                 \
    SINGLE(bool, w3cenable, w3cEnable, true)                                             \
    SINGLE(text, w3clog, w3cLog, "tw_w3c.log")                                           \
    SINGLE(bool, allowrelay, allowRelay, true)                                           \
    SINGLE(bool, allowpublicrelay, allowPublicRelay, true)                               \
    SINGLE(int, maxhttpredirects, maxHttpRedirects, 5)                                   \
    SINGLE(int, relayreconnecttime, relayReconnectTime, 30)                              \
    SINGLE(int, relayconnectretries, relayConnectRetries, 3)                             \
    STREAM(ID, unsigned, streamid, id, 1)                                                \
    STREAM(TWIN, text, streamauthhash, authHash, "")                                     \
    STREAM(TWIN, text, streampath, path, "")                                             \
    STREAM(RELAY, text, streamrelayurl, relayUrl, "")                                    \
    STREAM(FULL, text, streampassword, password, "")                                     \
    STREAM(FULL, text, streamadminpassword, adminPassword, "")                           \
    STREAM(FULL, text, streampublicserver, publicServer, "")                             \
    STREAM(FULL, bool, streamallowrelay, allowRelay, true)                               \
    STREAM(FULL, bool, streamallowpublicrelay, allowPublicRelay, true)                   \
    STREAM(TWIN, unsigned, streammaxuser, maxUser, 0)                                    \
    STREAM(FULL, bool, streamriponly, ripOnly, false)                                    \
    STREAM(FULL, int, streamautodumpsourcetime, autoDumpSourceTime, 30)                  \
    STREAM(FULL, bool, streamautodumpusers, autoDumpUsers, false)                        \
    STREAM(FULL, unsigned, streamlistenertime, listenerTime, 0)                          \
    STREAM(FULL, int, streamsonghistory, songHistory, 10)                                \
    STREAM(FULL, text, streamhvancipherkey, hvanCipherKey, "")                           \
    STREAM(FULL, text, streamintrofile, introFile, "")                                   \
    STREAM(FULL, text, streambackupfile, backupFile, "")                                 \
    STREAM(FULL, text, streambanfile, banFile, "")                                       \
    STREAM(FULL, text, streamripfile, ripFile, "")                                       \
    STREAM(FULL, text, streamw3clog, w3cLog, "")                                         \
    SINGLE(bool, requirestreamconfigs, requireStreamConfigs, false)                      \
    SINGLE(text, flashpolicyfile, flashPolicyFile, "crossdomain.xml")                    \
    SINGLE(int, yptimeout, ypTimeout, 60)                                                \
    SINGLE(text, ypaddr, ypAddr, "yp.directory.invalid")                                 \
    SINGLE(int, ypport, ypPort, 80)                                                      \
    SINGLE(text, yppath, ypPath, "/yp2")                                                 \
    SINGLE(int, ypmaxretries, ypMaxRetries, 10)                                          \
    SINGLE(int, ypreportinterval, ypReportInterval, 300)                                 \
    SINGLE(int, ypminreportinterval, ypMinReportInterval, 10)                            \
    SINGLE(text, publicserver, publicServer, "default")                                  \
    SINGLE(bool, yp2, yp2, true)                                                         \
    SINGLE(int, yprestartwait, ypRestartWait, 60)                                        \
    SINGLE(text, authhashkey, authHashKey, "tw2DirectoryKey1")                           \
    SINGLE(unsigned, maxuser, maxUser, 32)                                               \
    SINGLE(bool, hidestats, hideStats, false)                                            \
    SINGLE(unsigned, listenertime, listenerTime, 0)                                      \
    SINGLE(bool, autodumpusers, autoDumpUsers, false)                                    \
    SINGLE(text, srcip, srcIp, "")                                                       \
    SINGLE(text, dstip, dstIp, "")                                                       \
    SINGLE(text, titleformat, titleFormat, "")                                           \
    SINGLE(text, urlformat, urlFormat, "")                                               \
    SINGLE(text, banfile, banFile, "tw_serv.ban")                                        \
    SINGLE(bool, savebanlistonexit, saveBanListOnExit, true)                             \
    SINGLE(text, ripfile, ripFile, "tw_serv.rip")                                        \
    SINGLE(bool, saveriplistonexit, saveRipListOnExit, true)                             \
    SINGLE(bool, riponly, ripOnly, false)                                                \
    SINGLE(bool, webclientdebug, webClientDebug, false)                                  \
    SINGLE(bool, yp1debug, yp1Debug, false)                                              \
    SINGLE(bool, yp2debug, yp2Debug, false)                                              \
    SINGLE(bool, tarnwellsourcedebug, tarnwellSourceDebug, false)                        \
    SINGLE(bool, hvan2sourcedebug, hvan2SourceDebug, false)                              \
    SINGLE(bool, streamdatadebug, streamDataDebug, false)                                \
    SINGLE(bool, microserverdebug, microServerDebug, false)                              \
    SINGLE(bool, httpstyledebug, httpStyleDebug, false)                                  \
    SINGLE(bool, tarnwell1clientdebug, tarnwell1ClientDebug, false)                      \
    SINGLE(bool, tarnwell2clientdebug, tarnwell2ClientDebug, false)                      \
    SINGLE(bool, rtmpclientdebug, rtmpClientDebug, false)                                \
    SINGLE(text, rtmpaudiofile, rtmpAudioFile, "tw_rtmp.aac")                            \
    SINGLE(bool, relaydebug, relayDebug, false)                                          \
    SINGLE(bool, relaytarnwelldebug, relayTarnwellDebug, false)                          \
    SINGLE(bool, relayhvandebug, relayHvanDebug, false)                                  \
    SINGLE(bool, statsdebug, statsDebug, false)                                          \
    SINGLE(bool, threadrunnerdebug, threadRunnerDebug, false)                            \
    SINGLE(bool, logclients, logClients, true)                                           \
    SINGLE(int, songhistory, songHistory, 10)                                            \
    HIDDEN(text, unique, "$")                                                            \
    HIDDEN(text, include, "")                                                            \
    SINGLE(int, cpucount, cpuCount, 0)                                                   \
    SINGLE(text, admincssfile, adminCssFile, "v2")                                       \
    SINGLE(text, faviconfile, faviconFile, "")                                           \
    SINGLE(text, faviconfilemimetype, faviconFileMimeType, "image/x-icon")               \
    SINGLE(text, robotstxtfile, robotsTxtFile, "")

// Second keys that read and write the option of another key.
#define TW_CONFIG_ALIASES(ALIAS) \
    ALIAS(yport, ypport)         \
    ALIAS(destip, dstip)
