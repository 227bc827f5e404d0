#include "common/child_win32_test.h"

#include "common/app_dir.h"
#include "common/lock_file.h"
#include "common/process.h"

#include <windows.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace tavro::test {
namespace {

constexpr const wchar_t* CHILD_VARIABLE = L"TAVRO_TEST_CHILD";

std::wstring wide(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

fs::path own_executable() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
}

std::string job_argument(const std::string& job) {
    auto bar = job.find('|');
    return bar == std::string::npos ? std::string() : job.substr(bar + 1);
}

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

int run_job(const std::string& job) {
    // The job is done once: the copies it starts get their own.
    SetEnvironmentVariableW(CHILD_VARIABLE, nullptr);
    if (job == "exit") return 0;
    if (job == "tree") {
        start_child(own_executable(), "sleep");
    } else if (job.starts_with("lock|")) {
        auto lock = LockFile::open(utf8_path(job_argument(job)));
        if (lock.try_lock() != LockResult::Taken) return 2;
        lock.write(std::to_string(current_pid()));
        lock.flush();
        Sleep(60000);
        return 0;
    } else if (job.starts_with("print|")) {
        std::string text = job_argument(job);
        DWORD written = 0;
        return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                         nullptr)
                   ? 0
                   : 4;
    } else if (job.starts_with("handle|")) {
        // Ends with 0 when the handle value names nothing here, 5 when it was inherited.
        auto value = static_cast<uintptr_t>(std::stoull(job_argument(job)));
        DWORD flags = 0;
        return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 5 : 0;
    } else if (job.starts_with("appdir|")) {
        std::ofstream out(utf8_path(job_argument(job)), std::ios::binary);
        auto text = get_application_path().u8string();
        out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
        return out ? 0 : 3;
    }
    Sleep(60000);
    return 0;
}

// Runs before main: a child never reaches the tests.
const bool child_job_done = [] {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(CHILD_VARIABLE, buf, 4096);
    if (n == 0 || n >= 4096) return false;
    auto text = fs::path(std::wstring(buf, n)).u8string();
    std::string job(text.begin(), text.end());
    int status = 1;
    try {
        status = run_job(job);
    } catch (...) {
    }
    ExitProcess(static_cast<UINT>(status));
}();

}  // namespace

fs::path temp_folder(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tavro_win32_" + std::to_string(current_pid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path copy_of_this_program(const fs::path& dir, const std::string& file_name) {
    fs::path copy = dir / utf8_path(file_name);
    fs::copy_file(own_executable(), copy, fs::copy_options::overwrite_existing);
    return copy;
}

int start_child(const fs::path& exe, const std::string& job, bool detached) {
    SetEnvironmentVariableW(CHILD_VARIABLE, wide(job).c_str());
    struct Clear {
        ~Clear() { SetEnvironmentVariableW(CHILD_VARIABLE, nullptr); }
    } clear;
    return detached ? start_detached(exe) : start_in_process_group(exe);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tavro::test
