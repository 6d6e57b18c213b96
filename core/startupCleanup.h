#pragma once
// At start-up, before anything is saved: the copies that saves interrupted
// by a kill or a crash left next to the server's own files are removed (see
// fileReplacement), so they neither pile up nor keep passwords on disk.
#include "config/config.h"

// The configuration files the load read (and their authhash backups), the
// global and every stream's ban and reserved-IP files. Logs what it removed.
void removeStaleSaveCopies(const config::streamConfigMap &streams);
