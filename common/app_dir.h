// The application directory and the few file and process-wide facilities that differ
// between operating systems.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tavro {

// The directory that holds the running program's own executable.
std::filesystem::path get_application_path();

// fopen for a path that may hold any Unicode characters; nullptr with errno on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// True when the process has the standard stream open (a GUI program on Windows may not).
bool has_standard_stream(std::FILE* stream);

// Process-wide set-up shared by both programs: a write to a closed pipe or socket must
// fail with an error instead of ending the program.
void prepare_process();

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
