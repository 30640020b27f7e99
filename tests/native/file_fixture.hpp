// Test support: whole-file reads and writes in binary mode.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvex::testing {

namespace fs = std::filesystem;

// Copies the file's whole stream buffer into one string; binary mode keeps every byte as stored.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates on open, so afterwards the file holds exactly these bytes and nothing it held before.
inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Append mode writes every byte after the file's current end, leaving the existing content as it
// was.
inline void append_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
}

}  // namespace tolvex::testing
