// storage_paths: where the application keeps its files. Built once at start-up, read-only after.
#pragma once

#include <filesystem>
#include <string>

namespace tarnu {

struct StoragePaths {
    std::filesystem::path base_dir;                 // the application data directory
    std::string db_file_name { "tarnu-agent.db" };  // inside <base_dir>/data
    std::string files_subdir { "data/files" };      // joined onto base_dir unchanged

    std::filesystem::path data_dir() const { return base_dir / "data"; }
    std::filesystem::path debtor_files_root() const { return base_dir / files_subdir / "debtors"; }
};

}
