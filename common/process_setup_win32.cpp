#include "common/process_setup.h"

#include <windows.h>

namespace tavro {

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error, and
// a missing standard handle is never handed out to a file or socket.
// Log records are UTF-8; the console shows them as such only in the UTF-8 code page.
void prepare_process() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace tavro
