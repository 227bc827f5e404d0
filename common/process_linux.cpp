#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavro {

// Linux keeps at most 15 bytes of the executable name as the command name.
constexpr size_t COMM_LIMIT = 15;

struct Process::State {
    int pid = 0;
    unsigned long long start_ticks = 0;  // field 22 of /proc/<pid>/stat: the identity
    std::mutex mutex;
    std::optional<std::string> name;
};

namespace {

struct StatLine {
    std::string comm;
    char state = '?';
    int ppid = 0;
    unsigned long long start_ticks = 0;
};

enum class ReadResult { Ok, Gone, Denied };

// Reads /proc/<pid>/stat in one read; the command name may itself hold ')' and blanks.
ReadResult read_stat(int pid, StatLine& out) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    // open, one read and close: a lookup by name does this for every process of the machine,
    // and stdio's buffer set-up and second read for the end of the file would add two calls.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES || errno == EPERM ? ReadResult::Denied : ReadResult::Gone;
    char buf[1024];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got <= 0) return ReadResult::Gone;
    size_t n = static_cast<size_t>(got);
    buf[n] = '\0';
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open) return ReadResult::Gone;
    out.comm.assign(open + 1, close);
    // After ") ": state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice num_threads itrealvalue starttime
    char* p = close + 2;
    out.state = *p;
    char* fields = p + 1;
    unsigned long long values[19] = {};
    for (auto& v : values) {
        char* end = nullptr;
        v = std::strtoull(fields, &end, 10);
        if (end == fields) return ReadResult::Gone;
        fields = end;
    }
    out.ppid = static_cast<int>(values[0]);
    out.start_ticks = values[18];
    return ReadResult::Ok;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The name `ps` shows: the command name, completed from the command line when the
// kernel cut it at 15 bytes, so that long executable names still match in full.
std::optional<std::string> full_name(int pid, const std::string& comm) {
    if (comm.size() < COMM_LIMIT) return comm;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (!argv0.empty() && argv0.starts_with(comm)) return argv0;
    return comm;
}

[[noreturn]] void throw_for(ReadResult r, int pid) {
    if (r == ReadResult::Denied) throw AccessDenied("access denied (pid=" + std::to_string(pid) + ")");
    throw ProcessGone("process no longer exists (pid=" + std::to_string(pid) + ")");
}

std::vector<int> list_pids() {
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) throw Failure(std::string("cannot list processes: ") + std::strerror(errno));
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Reaps one started child as soon as it ends. Waiting for this PID only leaves the exit
// status of every other child to whoever waits for it.
void reap_when_ended(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts argv[0] (a path, or a name looked up on PATH) in a new session with default signal
// handling and an empty mask, whatever this process set for itself (it ignores SIGPIPE and
// the watchdog blocks SIGTERM), and with no descriptor beyond the standard three.
int spawn(std::vector<std::string> args, bool search_path) {
    // Each set-up call reports failure by its return value (never errno); a start must not go
    // ahead with half of its attributes silently missing.
    const auto check = [&](int rc, const char* call) {
        if (rc != 0) throw Failure(std::string(call) + ": " + std::strerror(rc) + ": '" + args[0] + "'");
    };
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    check(posix_spawnattr_init(&attr), "posix_spawnattr_init");
    std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_guard(&attr, posix_spawnattr_destroy);
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_guard(
        &actions, posix_spawn_file_actions_destroy);
    sigset_t defaults;
    sigset_t empty;
    sigfillset(&defaults);
    sigemptyset(&empty);
    check(posix_spawnattr_setsigdefault(&attr, &defaults), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attr, &empty), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "posix_spawnattr_setflags");
    check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "posix_spawn_file_actions_addclosefrom_np");

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                         : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    if (rc != 0) throw Failure(std::string(std::strerror(rc)) + ": '" + args[0] + "'");
    reap_when_ended(pid);
    return pid;
}

// Calls found(pid) for each live process of that name, in PID order, until it returns true.
// The short name in /proc/<pid>/stat is compared first, so the command line is read only for
// likely matches.
template <class Found>
void each_process_named(std::string_view name, Found found) {
    const std::string_view comm_part = name.substr(0, COMM_LIMIT);
    for (int pid : list_pids()) {
        StatLine st;
        if (read_stat(pid, st) != ReadResult::Ok || has_ended(st.state)) continue;
        if (st.comm != comm_part) continue;
        auto full = full_name(pid, st.comm);
        if (!full || *full != name) continue;
        if (found(pid)) return;
    }
}

}  // namespace

Process Process::open(int pid) {
    StatLine st;
    if (pid <= 0) throw ProcessGone("process no longer exists (pid=" + std::to_string(pid) + ")");
    if (auto r = read_stat(pid, st); r != ReadResult::Ok) throw_for(r, pid);
    if (has_ended(st.state)) throw_for(ReadResult::Gone, pid);  // ended, not yet reaped
    auto state = std::make_shared<State>();
    state->pid = pid;
    state->start_ticks = st.start_ticks;
    return Process(std::move(state));
}

int Process::pid() const noexcept { return state_->pid; }

std::string Process::name() const {
    std::lock_guard lock(state_->mutex);
    if (state_->name) return *state_->name;
    StatLine st;
    auto r = read_stat(state_->pid, st);
    // A different process under the PID, or this one ended and waiting to be reaped.
    if (r == ReadResult::Ok && (st.start_ticks != state_->start_ticks || has_ended(st.state))) r = ReadResult::Gone;
    if (r != ReadResult::Ok) throw_for(r, state_->pid);
    auto name = full_name(state_->pid, st.comm);
    if (!name) throw_for(ReadResult::Gone, state_->pid);
    state_->name = *name;
    return *name;
}

bool Process::is_running() const {
    StatLine st;
    return read_stat(state_->pid, st) == ReadResult::Ok && st.start_ticks == state_->start_ticks &&
           !has_ended(st.state);
}

void Process::kill() const {
    if (!is_running()) throw_for(ReadResult::Gone, state_->pid);
    if (::kill(state_->pid, SIGKILL) != 0) {
        throw_for(errno == EPERM ? ReadResult::Denied : ReadResult::Gone, state_->pid);
    }
}

void Process::wait(std::chrono::milliseconds limit) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    auto pause = std::chrono::microseconds(500);
    while (is_running()) {
        if (clock::now() >= deadline) {
            char text[96];
            std::snprintf(text, sizeof text, "timeout after %g seconds (pid=%d)", limit.count() / 1000.0,
                          state_->pid);
            throw TimeoutExpired(text);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

std::vector<Process> Process::descendants() const {
    if (!is_running()) throw_for(ReadResult::Gone, state_->pid);
    std::multimap<int, int> children;  // ppid -> pid, in ascending pid order
    for (int pid : list_pids()) {
        StatLine st;
        if (read_stat(pid, st) == ReadResult::Ok) children.emplace(st.ppid, pid);
    }
    std::vector<Process> found;
    std::vector<int> queue{state_->pid};
    for (size_t i = 0; i < queue.size(); ++i) {
        auto [first, last] = children.equal_range(queue[i]);
        for (auto it = first; it != last; ++it) {
            queue.push_back(it->second);
            try {
                found.push_back(open(it->second));
            } catch (const ProcessFailure&) {
            }
        }
    }
    return found;
}

std::vector<Process> find_processes_by_name(std::string_view name) {
    std::vector<Process> found;
    each_process_named(name, [&](int pid) {
        try {
            found.push_back(Process::open(pid));
        } catch (const ProcessFailure&) {
        }
        return false;
    });
    return found;
}

std::optional<Process> find_process_by_name(std::string_view name) {
    std::optional<Process> found;
    // Process::open may throw ProcessGone: the process vanished in this moment.
    each_process_named(name, [&](int pid) {
        found = Process::open(pid);
        return true;
    });
    return found;
}

int current_pid() { return static_cast<int>(::getpid()); }

int start_in_process_group(const std::filesystem::path& executable) { return spawn({executable.string()}, false); }

int start_detached(const std::filesystem::path& executable) { return spawn({executable.string()}, false); }

int start_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Failure("no command to start");
    return spawn(argv, true);
}

}  // namespace tavro
