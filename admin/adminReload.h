#pragma once
// The configuration reload of the administration: the configuration file is
// read again and what can change while the server runs is applied: the
// stream configurations (added, changed, removed, with the sources that a
// change must disconnect), the global source password, requirestreamconfigs,
// the credential maps, and the relays to start. Other global options stay.
//
// Runs on the caller's thread (an admin request's runner). Reloads are
// serialised: a second one waits until the first has finished.
namespace adminReload {

enum class outcome {
    unchanged,   // no stream was touched
    changed,     // streams were disconnected, added or relays started
    failed,      // the file could not be read: nothing was changed
};

// force: every configured stream that exists is disconnected and every
// configured relay started again.
outcome reloadConfiguration(bool force);

} // namespace adminReload
