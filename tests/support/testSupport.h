#pragma once
// Everything an integration test needs to drive the real binary on loopback.
#include "tests/support/defaultLogGuard.h"
#include "tests/support/rawClient.h"
#include "tests/support/serverConfig.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempDir.h"
