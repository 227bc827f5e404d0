// Time limits of the update worker's requests. The window starts the worker with the
// defaults; the test driver shortens the archive's limit to exercise a stalled server.
#pragma once

#include "updater/download/http_client.h"
#include "updater/worker/update_worker.h"

namespace tavro::updater {

struct UpdateOptions {
    // A drip feed passes every wait: the version information has 60 s in all, and the
    // archive fails as stalled when fewer than 1 KiB arrive in 300 s.
    HttpLimits version_info{15, 15, 60};
    HttpLimits archive{300, 300, 0, 1024, 300};
};

void run_update_logic(const Settings& settings, TextQueue& msg_queue, const Event& exit_event,
                      const UpdateOptions& options);

}  // namespace tavro::updater
