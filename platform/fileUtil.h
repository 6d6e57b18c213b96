#pragma once
// File-system helpers. Names are byte strings handed to the system unchanged.
#include "platform/utf8.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Names matching the pattern in the order the directory yields them. A
// pattern not starting with "\\\\", "/", "./" or "../" is taken relative to
// the working directory and its names start with "./". Empty when nothing
// matches.
std::vector<std::string> expandFilePattern(const std::string &pattern);
// True when at least one name matches.
bool pathMatchesGlob(const std::string &pattern);

bool fileExists(const uniString::utf8 &name);
bool fileExists(const std::string &name);
bool fileExists(const char *name);   // settles calls with a literal
// The low 32 bits of the size; 0 when the file cannot be examined.
uint32_t fileSize(const uniString::utf8 &name);
// Failure is ignored.
void removeFile(const uniString::utf8 &name);
// fopen with the given mode; null on failure.
FILE *openFile(const uniString::utf8 &name, const char *mode);

// The working directory ending in "/"; throws "Could not get current working
// directory".
std::string getCurrentWorkingDirectory();
// Every byte of the file; throws "File name is empty" or "Failed to open <name>".
std::string readWholeFile(const std::string &name);

// Turns every backslash into "/"; true when there was one.
bool convertBackslashes(uniString::utf8 &path);
