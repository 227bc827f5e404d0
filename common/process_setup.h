// Process-wide set-up that both programs run first, before they open anything.
#pragma once

namespace tavro {

// A write to a closed pipe or socket fails with an error instead of ending the program, and
// standard input, output and error are open: a program started with one of them closed would
// otherwise hand that descriptor to the first file or socket it opens, and whatever it then
// writes to standard output would land there (log records in an HTTP answer, for one).
void prepare_process();

}  // namespace tavro
