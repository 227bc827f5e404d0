#include "common/process.h"
#include "common/windows_error.h"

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

[[noreturn]] void throw_gone(int pid) {
    throw ProcessGone("process no longer exists (pid=" + std::to_string(pid) + ")");
}

// OpenProcess and friends answer ERROR_INVALID_PARAMETER for a PID that is not in use:
// everything but a refusal means the process is gone.
[[noreturn]] void throw_for(DWORD code, int pid) {
    if (code == ERROR_ACCESS_DENIED) throw AccessDenied("access denied (pid=" + std::to_string(pid) + ")");
    throw_gone(pid);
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

// True when the process behind `h` has ended. A handle without SYNCHRONIZE falls back to
// the exit code, which reads STILL_ACTIVE while the process runs.
bool has_ended(HANDLE h, bool can_wait) {
    if (can_wait) return WaitForSingleObject(h, 0) != WAIT_TIMEOUT;
    DWORD code = 0;
    return !GetExitCodeProcess(h, &code) || code != STILL_ACTIVE;
}

// An open OS handle to the process a State names, so that its PID cannot be given to
// another process while it is held. Empty when the process is gone or is another one.
struct Opened {
    UniqueHandle handle;
    bool can_wait = false;
    DWORD error = ERROR_NOT_FOUND;
};

Opened open_identified(const Process::State& state, DWORD extra_access) {
    Opened out;
    const DWORD query = PROCESS_QUERY_LIMITED_INFORMATION | extra_access;
    out.handle = open_handle(state.pid, query | SYNCHRONIZE);
    out.can_wait = static_cast<bool>(out.handle);
    if (!out.handle) out.handle = open_handle(state.pid, query);
    if (!out.handle) {
        out.error = GetLastError();
        return out;
    }
    ULONGLONG created = 0;
    if (!creation_time(out.handle.get(), created) || created != state.creation ||
        has_ended(out.handle.get(), out.can_wait)) {
        out.handle.reset();
        out.error = ERROR_NOT_FOUND;
    }
    return out;
}

struct Entry {
    int pid;
    int ppid;
    std::string name;
};

std::vector<Entry> snapshot() {
    UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap.get() == INVALID_HANDLE_VALUE) throw Failure("cannot list processes: " + windows_error_text(GetLastError()));
    std::vector<Entry> entries;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
        entries.push_back({static_cast<int>(pe.th32ProcessID), static_cast<int>(pe.th32ParentProcessID),
                           utf8_from_wide(pe.szExeFile)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    return entries;
}

// The child gets this process's standard streams and nothing else: the three handles are
// duplicated as inheritable and named in the attribute list, so that no other inheritable
// handle (a socket, a pipe of a library) leaks into the child.
class StandardStreams {
public:
    StandardStreams() {
        const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int i = 0; i < 3; ++i) {
            HANDLE h = GetStdHandle(ids[i]);
            if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
            HANDLE copy = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
                copies_[i] = copy;
                list_.push_back(copy);
            }
        }
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;
    ~StandardStreams() {
        for (HANDLE h : copies_) {
            if (h != nullptr) CloseHandle(h);
        }
    }

    bool any() const { return !list_.empty(); }
    HANDLE get(int i) const { return copies_[i]; }
    std::vector<HANDLE>& list() { return list_; }

private:
    HANDLE copies_[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> list_;
};

int create(const std::filesystem::path& executable, DWORD flags) {
    std::wstring command = L"\"" + executable.wstring() + L"\"";
    StandardStreams streams;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    std::vector<char> attributes;
    BOOL inherit = FALSE;
    if (streams.any()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
            UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                      streams.list().data(), streams.list().size() * sizeof(HANDLE), nullptr,
                                      nullptr)) {
            si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            si.StartupInfo.hStdInput = streams.get(0);
            si.StartupInfo.hStdOutput = streams.get(1);
            si.StartupInfo.hStdError = streams.get(2);
            flags |= EXTENDED_STARTUPINFO_PRESENT;
            inherit = TRUE;
        } else {
            si.lpAttributeList = nullptr;
        }
    }

    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, inherit,
                             flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD code = GetLastError();
    if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) throw Failure(windows_error_text(code) + ": '" + executable.string() + "'");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);  // Windows keeps no zombie: nothing to reap
    return static_cast<int>(pi.dwProcessId);
}

}  // namespace

Process Process::open(int pid) {
    auto state = std::make_shared<State>();
    state->pid = pid;
    bool can_wait = true;
    auto h = open_handle(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    if (!h) {
        can_wait = false;
        h = open_handle(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    }
    if (!h) throw_for(GetLastError(), pid);
    if (!creation_time(h.get(), state->creation)) throw_for(GetLastError(), pid);
    // An ended process lingers while someone holds a handle to it; it is no longer running.
    if (has_ended(h.get(), can_wait)) throw_gone(pid);
    return Process(std::move(state));
}

int Process::pid() const noexcept { return state_->pid; }

std::string Process::name() const {
    std::lock_guard lock(state_->mutex);
    if (state_->name) return *state_->name;
    // Holding the handle keeps the PID from being reused while the listing is read.
    Opened opened = open_identified(*state_, 0);
    if (!opened.handle) throw_for(opened.error, state_->pid);
    std::string name;
    for (const auto& e : snapshot()) {
        if (e.pid == state_->pid) name = e.name;
    }
    // Wine lists a process that is still being set up without its name for a moment; the
    // image path gives the same name then.
    if (name.empty()) {
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(opened.handle.get(), 0, path.data(), &size)) {
            path.resize(size);
            name = utf8_from_wide(std::filesystem::path(path).filename().c_str());
        }
    }
    if (name.empty()) throw_gone(state_->pid);
    state_->name = name;
    return name;
}

// A handle exists only for a process whose creation time could be read. Refused access
// under the same PID later means another process (a service of another user, say) has
// taken the PID: the one this handle names is not running.
bool Process::is_running() const { return static_cast<bool>(open_identified(*state_, 0).handle); }

void Process::kill() const {
    Opened opened = open_identified(*state_, PROCESS_TERMINATE);
    if (!opened.handle) throw_for(opened.error, state_->pid);
    if (!TerminateProcess(opened.handle.get(), 1)) {
        DWORD code = GetLastError();
        // A process already on its way out refuses termination with "access denied".
        if (has_ended(opened.handle.get(), opened.can_wait)) throw_gone(state_->pid);
        throw_for(code, state_->pid);
    }
}

void Process::wait(std::chrono::milliseconds limit) const {
    auto h = open_handle(state_->pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) return;  // already gone
    ULONGLONG created = 0;
    if (!creation_time(h.get(), created) || created != state_->creation) return;
    const auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
    if (WaitForSingleObject(h.get(), static_cast<DWORD>(ms)) == WAIT_TIMEOUT) {
        throw TimeoutExpired("timeout after " + std::to_string(limit.count()) + " ms (pid=" +
                             std::to_string(state_->pid) + ")");
    }
}

std::vector<Process> Process::descendants() const {
    Opened self = open_identified(*state_, 0);
    if (!self.handle) throw_for(self.error, state_->pid);
    std::multimap<int, int> children;
    for (const auto& e : snapshot()) children.emplace(e.ppid, e.pid);
    std::vector<Process> found;
    std::vector<std::pair<int, ULONGLONG>> queue{{state_->pid, state_->creation}};
    for (size_t i = 0; i < queue.size(); ++i) {
        const auto [parent, parent_creation] = queue[i];
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second == parent) continue;
            try {
                Process child = open(it->second);
                // Windows keeps the parent's PID in a child after the parent has ended, and
                // reuses PIDs: a "child" created before its parent is not one.
                if (child.state_->creation < parent_creation) continue;
                queue.emplace_back(it->second, child.state_->creation);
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

namespace {

// One argument quoted the way the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

int start_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Failure("no command to start");
    std::wstring command;
    for (const auto& a : argv) {
        if (!command.empty()) command += L' ';
        command += quote_argument(std::filesystem::path(std::u8string(a.begin(), a.end())).wstring());
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &pi)) {
        throw Failure(windows_error_text(GetLastError()) + ": '" + argv[0] + "'");
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

int start_detached(const std::filesystem::path& executable) { return create(executable, DETACHED_PROCESS); }

}  // namespace tavro
