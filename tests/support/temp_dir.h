#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes; throws std::runtime_error when it cannot be opened.
std::string readFile(const std::filesystem::path& path);
// Writes a whole file (not atomically: for fixtures only).
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Writes a shell script ("#!/bin/sh" and `body`) that only its owner may read, write and run.
void writeScript(const std::filesystem::path& path, const std::string& body);

}  // namespace test_support
