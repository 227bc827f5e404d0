// A liveness probe asks the running application whether it still answers. A probe is
// used by one thread at a time (the monitoring thread) and may keep connections open
// between checks.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::watchdog {

// The outcome of one check: passed, or failed with a description of what went wrong.
struct ProbeOutcome {
    bool passed = true;
    std::string error;

    static ProbeOutcome ok() { return {}; }
    static ProbeOutcome failed(std::string error) { return {false, std::move(error)}; }
};

class Probe {
public:
    virtual ~Probe() = default;
    // The probe's setting name ("http_url", "heartbeat_file", "window_ping").
    virtual std::string_view name() const = 0;
    // Checks the application running under `pid` once. Returns within the probe's time
    // limit (plus connection set-up); never throws.
    virtual ProbeOutcome check(int pid) = 0;
};

// A GET of `url` must answer with a 2xx status within `timeout_seconds`. Redirects are
// not followed and no proxy is used: the probe asks the application itself.
std::unique_ptr<Probe> make_http_probe(std::string url, double timeout_seconds);

// The file must exist and have been modified at most `max_age_seconds` ago.
std::unique_ptr<Probe> make_heartbeat_probe(std::filesystem::path file, double max_age_seconds);

// Every top-level window of the process must answer the window manager's ping within
// `timeout_seconds`. A process without windows (not yet shown, or none at all) passes.
std::unique_ptr<Probe> make_window_ping_probe(double timeout_seconds);

}  // namespace tavro::watchdog
