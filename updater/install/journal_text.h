// How paths are written into the installation journal: one record a line, fields apart by
// spaces, so spaces, line ends and other control bytes in a path are written as %XX.
#pragma once

#include <string>
#include <string_view>

namespace tavro::updater {

std::string journal_escape(std::string_view text);
std::string journal_unescape(std::string_view text);

}  // namespace tavro::updater
