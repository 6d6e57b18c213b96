#pragma once
// The PLS and M3U playlists that point a player at a stream's listener path
// on this server. Both are answered whether or not the stream exists; the
// stream's name goes in as it is (playlists are not markup). PLS goes out
// as audio/x-scpls and M3U as audio/x-mpegurl, the types players know these
// playlists by (some open a playlist only by its type), with the body's
// Content-Length.
#include "platform/utf8.h"

namespace playlists {

// The host a player should connect to: the public host, or, when that is
// only a wildcard or loopback address and the request named a host, that
// host (given here without its port).
uniString::utf8 playlistHost(const uniString::utf8 &publicHost, const uniString::utf8 &hostHeader);

// streamPath: the listener path the router computed for the stream;
// hostHeader: the request's Host field before its ":" (empty when none).
uniString::utf8 plsResponse(int streamId, const uniString::utf8 &streamPath, const uniString::utf8 &hostHeader);
uniString::utf8 m3uResponse(int streamId, const uniString::utf8 &streamPath, const uniString::utf8 &hostHeader);

} // namespace playlists
