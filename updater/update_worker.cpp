#include "updater/update_worker.h"

namespace tavro::updater {

// Filled in by the update worker's own change; until then no update is ever needed.
void run_update_logic(const Settings&, TextQueue& msg_queue, const Event&) { msg_queue.push("UPDATE_NOT_NEEDED"); }

bool is_version_greater(const std::string&, const std::string&) { return false; }

}  // namespace tavro::updater
