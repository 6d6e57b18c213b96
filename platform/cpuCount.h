#pragma once
// Number of processors online, at least 1.
int processorCount() noexcept;
