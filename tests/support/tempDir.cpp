/*
 * Gives a test a private folder for the life of one object, and writes and reads whole files as
 * binary, unchanged.
 */
#include "tests/support/tempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testSupport {

tempDir::tempDir()
{
    // mkdtemp replaces the six X in place, so pattern afterwards holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tw_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

tempDir::~tempDir()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path tempDir::writeFile(const std::string &name, const std::string &content) const
{
    const std::filesystem::path file = m_path / name;
    // Qualified because the member of the same name hides the free function.
    testSupport::writeFile(file, content);
    return file;
}

void writeFile(const std::filesystem::path &file, const std::string &content)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string readFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace testSupport
