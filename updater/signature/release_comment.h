// Which release a signature belongs to. The publisher signs the file name and the version
// into the trusted comment, so that a genuine signature of one release cannot be served
// for another (an older archive under the same name, another release's version_info.json).
#pragma once

#include "updater/signature/minisign.h"

#include <string>
#include <string_view>

namespace tavro::updater {

// Verified when `comment` holds the fields "file:{file}" and "version:{version}", each
// standing alone between tabs or spaces (or at either end); other fields, such as
// minisign's own "timestamp:", may stand beside them. Otherwise OtherRelease.
Verification check_release_comment(std::string_view comment, std::string_view file, std::string_view version);

// The trusted comment minisign should be given for a release file: "file:{file} version:{version}".
std::string release_comment(std::string_view file, std::string_view version);

// A text from outside as it may go into a log record: control characters as \xNN.
std::string printable(std::string_view text);

}  // namespace tavro::updater
