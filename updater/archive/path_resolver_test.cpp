#include "updater/archive/path_resolver.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace tavro::updater;

// A disk given as a table; counts its lookups.
class FakeDisk : public DiskTree {
public:
    explicit FakeDisk(std::map<std::string, DiskEntry> entries) : entries_(std::move(entries)) {}
    DiskEntry lookup(const std::string& relative) const override {
        ++lookups;
        auto it = entries_.find(relative);
        return it == entries_.end() ? DiskEntry{} : it->second;
    }
    mutable int lookups = 0;

private:
    std::map<std::string, DiskEntry> entries_;
};

const DiskEntry DIR{EntryKind::Directory, ""};
const DiskEntry FILE_{EntryKind::File, ""};
DiskEntry link(std::string target) { return {EntryKind::Link, std::move(target)}; }

const PathParts ROOT = {"srv", "app"};

std::string outcome(PathResolver& r, const std::string& path, bool follow_last = true) {
    auto* p = r.resolve(split_path(path), follow_last);
    return p ? "=" + r.path_of(p) : "out";
}

struct Case {
    const char* what;
    std::map<std::string, DiskEntry> disk;
    const char* path;
    bool follow_last;
    const char* expected;  // "=<where it leads>" or "out" (leaves the root or loops)
};

TEST(PathResolver, PathsAndLinksOnTheDisk) {
    std::string deep_ok, deep_over;
    std::map<std::string, DiskEntry> chain;
    for (int i = 0; i < 41; ++i) chain["l" + std::to_string(i)] = link("l" + std::to_string(i + 1));
    const Case cases[] = {
        {"plain", {}, "a/b/c", true, "=a/b/c"},
        {"dot parts", {}, "./a/./b/", true, "=a/b"},
        {"dot-dot inside", {}, "a/../b", true, "=b"},
        {"dot-dot above the root", {}, "a/../../b", true, "out"},
        {"backslashes separate too", {}, "a\\..\\..\\b", true, "out"},
        {"relative link", {{"bin", DIR}, {"cur", link("bin")}}, "cur/app", true, "=bin/app"},
        {"link up and out", {{"up", link("..")}}, "up/x", true, "out"},
        {"link up, still inside", {{"d", DIR}, {"d/up", link("..")}}, "d/up/x", true, "=x"},
        {"absolute link out", {{"l", link("/etc")}}, "l/passwd", true, "out"},
        {"absolute link to a sibling of the root", {{"l", link("/srv/apple")}}, "l/x", true, "out"},
        {"absolute link inside", {{"l", link("/srv/app/data")}}, "l/x", true, "=data/x"},
        {"absolute link to the root itself", {{"l", link("/srv//app/")}}, "l/x", true, "=x"},
        {"chain of links", {{"a", link("b")}, {"b", link("c/d")}, {"c", DIR}}, "a/x", true, "=c/d/x"},
        {"link through a link", {{"s", DIR}, {"s/up", link("..")}, {"s/esc", link("up/..")}}, "s/esc/x", true, "out"},
        {"loop", {{"a", link("b")}, {"b", link("a")}}, "a", true, "out"},
        {"self loop", {{"a", link("a/x")}}, "a", true, "out"},
        {"40 links in a row", chain, "l1", true, "=l41"},
        {"41 links in a row", chain, "l0", true, "out"},
        {"last link not followed", {{"l", link("/etc")}}, "l", false, "=l"},
        {"last link followed", {{"l", link("/etc")}}, "l", true, "out"},
        {"a link below a file is not looked up", {{"f", FILE_}, {"f/l", link("/")}}, "f/l/x", true, "=f/l/x"},
        {"a dangling link inside", {{"l", link("gone/away")}}, "l", true, "=gone/away"},
    };
    for (const auto& c : cases) {
        FakeDisk disk(c.disk);
        PathResolver r(disk, ROOT);
        EXPECT_EQ(outcome(r, c.path, c.follow_last), c.expected) << c.what;
    }
}

TEST(PathResolver, MembersChangeWhatLaterPathsReach) {
    FakeDisk disk({{"lnk", link("/etc")}, {"data", DIR}});
    PathResolver r(disk, ROOT);
    EXPECT_EQ(outcome(r, "lnk/x"), "out");
    r.set(r.child(r.root(), "lnk"), EntryKind::File);  // a member replaced the link
    EXPECT_EQ(outcome(r, "lnk"), "=lnk");
    r.set(r.child(r.root(), "up"), EntryKind::Link, "..");  // a member made a link out
    EXPECT_EQ(outcome(r, "up/x"), "out");
    EXPECT_EQ(outcome(r, "up", false), "=up");
    auto* d = r.resolve(split_path("data"), true);
    r.set(r.child(d, "back"), EntryKind::Link, "../data");
    EXPECT_EQ(outcome(r, "data/back/back/f"), "=data/f");
    EXPECT_EQ(r.resolve_link(d, "../up"), nullptr);  // a link to a link that leads out
    ASSERT_NE(r.resolve_link(d, "/srv/app/data/back"), nullptr);
    EXPECT_EQ(r.path_of(r.resolve_link(d, "/srv/app/data/back")), "data");
    EXPECT_EQ(r.resolve_link(r.root(), "/srv"), nullptr);
    // A directory a member made is new: nothing below it is looked up on the disk.
    r.set(r.child(r.root(), "fresh"), EntryKind::Directory);
    int before = disk.lookups;
    EXPECT_EQ(outcome(r, "fresh/a/b"), "=fresh/a/b");
    EXPECT_EQ(disk.lookups, before);
}

TEST(PathResolver, EachPathIsLookedUpOnceAndDeepAbsentPathsCostOneLookup) {
    FakeDisk disk({{"a", DIR}});
    PathResolver r(disk, ROOT);
    std::string deep = "a";
    for (int i = 0; i < 2000; ++i) deep += "/n";
    EXPECT_EQ(outcome(r, deep), "=" + deep);
    EXPECT_EQ(disk.lookups, 2);  // "a", and "a/n", which is absent
    EXPECT_EQ(outcome(r, deep), "=" + deep);
    EXPECT_EQ(disk.lookups, 2);
}

TEST(PathResolver, NamesSplitAtBothSeparatorsAndAbsoluteFormsAreKnown) {
    EXPECT_EQ(split_path("./a//b\\c/./"), (PathParts{"a", "b", "c"}));
    EXPECT_EQ(split_path("a/../b"), (PathParts{"a", "..", "b"}));
    for (const char* abs : {"/x", "\\x", "C:x", "c:\\x"}) EXPECT_TRUE(is_absolute_name(abs)) << abs;
    for (const char* rel : {"x", "./x", "1:x", ""}) EXPECT_FALSE(is_absolute_name(rel)) << rel;
}

}  // namespace
