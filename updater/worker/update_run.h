// Time limits of the update worker's requests. The window starts the worker with the
// defaults; the test driver shortens the archive's limit to exercise a stalled server.
#pragma once

#include "updater/download/http_client.h"
#include "updater/worker/update_worker.h"

namespace tavro::updater {

struct UpdateOptions {
    HttpLimits version_info{15, 15};
    HttpLimits archive{300, 300};
};

void run_update_logic(const Settings& settings, TextQueue& msg_queue, const Event& exit_event,
                      const UpdateOptions& options);

}  // namespace tavro::updater
