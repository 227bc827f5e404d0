#include "updater/worker/update_worker.h"

#include <gtest/gtest.h>

namespace tavro::updater {
namespace {

TEST(IsVersionGreater, ComparesIntegerSequencesFromTheLeft) {
    struct Case {
        const char* remote;
        const char* local;
        bool greater;
    };
    const Case cases[] = {
        {"1.0.10", "1.0.2", true},    // numbers, not text
        {"1.0.0", "1.0", true},       // the longer of two equal prefixes is greater
        {"1.0", "1.0.0", false},
        {"2.0", "2.0", false},
        {"2.0", "10.0", false},
        {"1.2.0", "0.0.0", true},     // no version.txt yet
        {"01.2", "1.1", true},        // leading zeros
        {" 1 . +2 ", "1.1", true},    // sign and surrounding white space
        {"-1", "0", false},
        {"0", "-0", false},           // minus zero is zero
        {"99999999999999999999999.1", "99999999999999999999998.9", true},  // beyond 64 bits
        {"1.a", "1.0", false},        // not an integer: WARNING, false
        {"1..0", "1.0", false},       // an empty part
        {"1.0", "", false},           // an empty version.txt
        {"1.0", "\xEF\xBB\xBF" "1.0", false},  // a byte-order mark is not white space
        {"1.0", "1.0\n", false},
        {"1e3", "1", false},
        {"1_0", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_version_greater(c.remote, c.local), c.greater) << c.remote << " vs " << c.local;
    }
}

}  // namespace
}  // namespace tavro::updater
