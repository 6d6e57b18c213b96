#include "tests/support/defaultLogGuard.h"

#include <filesystem>
#include <system_error>

namespace testSupport {

defaultLogGuard::defaultLogGuard()
{
    for (size_t i = 0; i < m_files.size(); ++i) {
        m_files[i] = i == 0 ? "/tmp/tw_serv.log" : "/tmp/tw_serv_" + std::to_string(i) + ".log";
        m_existed[i] = std::filesystem::exists(m_files[i]);
    }
}

defaultLogGuard::~defaultLogGuard()
{
    std::error_code ignored;
    for (size_t i = 0; i < m_files.size(); ++i)
        if (!m_existed[i])
            std::filesystem::remove(m_files[i], ignored);
}

} // namespace testSupport
