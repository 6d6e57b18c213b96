#pragma once
// Thread-safe text of an errno value (strerror is not re-entrant).
#include <string>

std::string errnoText(int errorNumber);
