// Process-wide set-up that both programs run first, before they open anything.
#pragma once

namespace tavro {

// A write to a closed pipe or socket must fail with an error instead of ending the program.
void prepare_process();

}  // namespace tavro
