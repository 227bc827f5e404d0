#include "common/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace tavro {

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    // Descriptors 0 to 2 that are closed are opened on the null device, in order: open()
    // returns the lowest free descriptor, so each one fills exactly the gap it is for.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != fd) {
            // Cannot happen while the lower ones are open; never keep a stray descriptor.
            ::close(opened);
        }
    }
}

}  // namespace tavro
