#include "updater/install/journal_text.h"

#include <gtest/gtest.h>

namespace tavro::updater {
namespace {

// A path comes back byte for byte, and its journal form holds no space or line end that
// would cut the record.
TEST(JournalText, PathsSurviveTheRecordUnchanged) {
    const std::string_view paths[] = {"", "bin/app.bin", "with space/and\ttab", "line\nend\r", "100%/%41",
                                      "\x7f\x01", "\xe6\x97\xa5\xe8\xaa\x8c/\xff"};
    for (std::string_view p : paths) {
        const std::string written = journal_escape(p);
        EXPECT_EQ(written.find_first_of(" \t\r\n"), std::string::npos) << written;
        EXPECT_EQ(journal_unescape(written), p) << written;
    }
}

}  // namespace
}  // namespace tavro::updater
