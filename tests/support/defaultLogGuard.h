#pragma once
// Without a usable configuration the server logs to its built-in default
// file (and rotates it there). A test that starts it so holds one of these:
// the files the test added are removed again, files that were there stay.
// A running server holds its log file locked, so two tests that start it on
// the default file at once would refuse each other: the guard also makes
// such tests (of any test process) take turns, through a lock file of its
// own.

#include <array>
#include <string>

namespace testSupport {

class defaultLogGuard {
public:
    defaultLogGuard();
    ~defaultLogGuard();
    defaultLogGuard(const defaultLogGuard &) = delete;
    defaultLogGuard &operator=(const defaultLogGuard &) = delete;

private:
    std::array<std::string, 6> m_files;
    std::array<bool, 6> m_existed{};
    int m_turn = -1;   // the lock file, held for the guard's life
};

} // namespace testSupport
