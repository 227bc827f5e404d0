#include "common/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tavro {

struct Process::State {
    int pid = 0;
    ULONGLONG creation = 0;  // FILETIME of the process's creation: the identity
    std::mutex mutex;
    std::optional<std::string> name;
};

namespace {

std::string utf8(const wchar_t* text) {
    int len = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), len, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) { return "Windows error " + std::to_string(code); }

[[noreturn]] void throw_for(DWORD code, int pid) {
    if (code == ERROR_ACCESS_DENIED) throw AccessDenied("access denied (pid=" + std::to_string(pid) + ")");
    throw ProcessGone("process no longer exists (pid=" + std::to_string(pid) + ")");
}

struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle open_handle(int pid, DWORD access) {
    return UniqueHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

bool creation_time(HANDLE h, ULONGLONG& out) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return false;
    out = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return true;
}

struct Entry {
    int pid;
    int ppid;
    std::string name;
};

std::vector<Entry> snapshot() {
    UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap.get() == INVALID_HANDLE_VALUE) throw Failure("cannot list processes: " + error_text(GetLastError()));
    std::vector<Entry> entries;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
        entries.push_back({static_cast<int>(pe.th32ProcessID), static_cast<int>(pe.th32ParentProcessID),
                           utf8(pe.szExeFile)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    return entries;
}

int create(const std::filesystem::path& executable, DWORD flags) {
    std::wstring command = L"\"" + executable.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
        throw Failure(error_text(GetLastError()) + ": '" + executable.string() + "'");
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);  // Windows keeps no zombie: nothing to reap
    return static_cast<int>(pi.dwProcessId);
}

}  // namespace

Process Process::open(int pid) {
    auto h = open_handle(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) throw_for(GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_NOT_FOUND, pid);
    auto state = std::make_shared<State>();
    state->pid = pid;
    if (!creation_time(h.get(), state->creation)) throw_for(GetLastError(), pid);
    return Process(std::move(state));
}

int Process::pid() const noexcept { return state_->pid; }

std::string Process::name() const {
    std::lock_guard lock(state_->mutex);
    if (state_->name) return *state_->name;
    if (!is_running()) throw_for(ERROR_NOT_FOUND, state_->pid);
    for (const auto& e : snapshot()) {
        if (e.pid == state_->pid) {
            state_->name = e.name;
            return e.name;
        }
    }
    throw_for(ERROR_NOT_FOUND, state_->pid);
}

bool Process::is_running() const {
    auto h = open_handle(state_->pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but is not ours to query
    ULONGLONG created = 0;
    if (!creation_time(h.get(), created) || created != state_->creation) return false;
    return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

void Process::kill() const {
    if (!is_running()) throw_for(ERROR_NOT_FOUND, state_->pid);
    auto h = open_handle(state_->pid, PROCESS_TERMINATE);
    if (!h) throw_for(GetLastError(), state_->pid);
    if (!TerminateProcess(h.get(), 1)) throw_for(GetLastError(), state_->pid);
}

void Process::wait(std::chrono::milliseconds limit) const {
    auto h = open_handle(state_->pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) return;  // already gone
    ULONGLONG created = 0;
    if (!creation_time(h.get(), created) || created != state_->creation) return;
    if (WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
        throw TimeoutExpired("timeout after " + std::to_string(limit.count()) + " ms (pid=" +
                             std::to_string(state_->pid) + ")");
    }
}

std::vector<Process> Process::descendants() const {
    if (!is_running()) throw_for(ERROR_NOT_FOUND, state_->pid);
    std::multimap<int, int> children;
    for (const auto& e : snapshot()) children.emplace(e.ppid, e.pid);
    std::vector<Process> found;
    std::vector<int> queue{state_->pid};
    for (size_t i = 0; i < queue.size(); ++i) {
        auto [first, last] = children.equal_range(queue[i]);
        for (auto it = first; it != last; ++it) {
            if (it->second == queue[i]) continue;
            try {
                Process child = open(it->second);
                // Windows reuses PIDs and keeps stale parent IDs: a "child" created before
                // its parent is not one.
                if (child.state_->creation < state_->creation) continue;
                queue.push_back(it->second);
                found.push_back(child);
            } catch (const ProcessFailure&) {
            }
        }
    }
    return found;
}

std::vector<Process> find_processes_by_name(std::string_view name) {
    std::vector<Process> found;
    for (const auto& e : snapshot()) {
        if (e.name != name) continue;
        try {
            found.push_back(Process::open(e.pid));
        } catch (const ProcessFailure&) {
        }
    }
    return found;
}

std::optional<Process> find_process_by_name(std::string_view name) {
    for (const auto& e : snapshot()) {
        if (e.name == name) return Process::open(e.pid);
    }
    return std::nullopt;
}

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

int start_in_process_group(const std::filesystem::path& executable) {
    return create(executable, CREATE_NEW_PROCESS_GROUP);
}

int start_detached(const std::filesystem::path& executable) { return create(executable, DETACHED_PROCESS); }

}  // namespace tavro
