#pragma once
// Without a usable configuration the server logs to its built-in default
// file (and rotates it there). A test that starts it so holds one of these:
// the files the test added are removed again, files that were there stay.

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
};

} // namespace testSupport
