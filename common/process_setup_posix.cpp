#include "common/process_setup.h"

#include <signal.h>

namespace tavro {

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tavro
