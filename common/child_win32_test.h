// The Windows tests start copies of their own test program as children. A copy started
// with TAVRO_TEST_CHILD in its environment does one small job instead of running the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tavro::test {

// A fresh folder under the temporary directory, unique to this run and `name`.
std::filesystem::path temp_folder(const std::string& name);

// Copies the running test program to `dir` / `file_name` and returns the copy's path.
std::filesystem::path copy_of_this_program(const std::filesystem::path& dir, const std::string& file_name);

// Starts `exe` in its own process group (or detached) with `job` as its task:
//   "sleep"           waits 60 s (a bound, so that a failed test leaves nothing behind)
//   "exit"            ends at once
//   "tree"            starts a copy of itself that sleeps, then sleeps
//   "lock|<path>"     takes the lock file, writes its PID into it, then sleeps
//   "appdir|<path>"   writes the application directory (UTF-8) to <path> and ends
//   "print|<text>"    writes <text> to its standard output and ends
//   "handle|<value>"  ends with status 5 when it holds a handle of that value, else 0
int start_child(const std::filesystem::path& exe, const std::string& job, bool detached = false);

// Polls `condition` every 20 ms until it holds or `limit` has passed; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tavro::test
