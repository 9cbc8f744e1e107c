/*
 * Makes a uniquely named directory on construction and deletes its whole tree on destruction,
 * ignoring removal errors.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tarnu::test {

TempDir::TempDir()
    : TempDir(std::filesystem::temp_directory_path())
{
}

TempDir::TempDir(std::filesystem::path const& parent)
{
    // mkdtemp overwrites the six X characters in place, so this buffer holds the real path
    // afterwards.
    std::string pattern = (parent / "tarnu-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}
