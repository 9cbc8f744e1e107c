// temp_dir: a fresh directory under the system's temporary folder, removed with its contents.
#pragma once

#include <filesystem>

namespace tarnu::test {

class TempDir {
public:
    TempDir();
    explicit TempDir(std::filesystem::path const& parent);  // made inside `parent`
    ~TempDir();
    TempDir(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}
