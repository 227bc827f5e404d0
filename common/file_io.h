// Opening and reading files the same way on every system: paths that hold any Unicode
// characters, handles that started children never inherit, the platform's line end.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavro {

// An open stdio file, closed when it goes out of scope.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// fopen for a path that may hold any Unicode characters; nullptr with errno on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Reads a whole file into memory as bytes; throws Failure with the OS description.
std::string read_file_bytes(const std::filesystem::path& file);

// True when the process has the standard stream open (a GUI program on Windows may not).
bool has_standard_stream(std::FILE* stream);

// The platform's line end for text files.
// Whether file names compare without regard to letter case.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
inline constexpr bool FILE_NAMES_IGNORE_CASE = true;
#else
inline constexpr std::string_view LINE_END = "\n";
inline constexpr bool FILE_NAMES_IGNORE_CASE = false;
#endif

}  // namespace tavro
