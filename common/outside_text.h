// Texts that come from outside (a server's version string, file names, reason phrases,
// URLs from the configuration) made safe to show in a log record or a window: control
// characters are written as \xNN, so that no text can start a line that looks like a
// record of its own or drive a terminal, and the password of a URL is shown as ***.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// U+0000-U+001F, U+007F and U+0080-U+009F as "\x" and two lower-case hex digits of the
// character; everything else, also bytes that are not UTF-8, as it is.
std::string escape_controls(std::string_view text);

// Every "scheme://user:password@" in `text` with the password replaced by "***".
std::string hide_passwords(std::string_view text);

// Both of the above: the form in which an outside text is logged and shown.
std::string outside_text(std::string_view text);

}  // namespace tavro
