#include "updater/install/installation.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using tavro::updater::Installation;
using tavro::updater::recover_installation;

namespace {

class InstallationWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("tavro_install_" + std::to_string(GetCurrentProcessId()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "sub");
        put("app.exe", "old app");
        put("sub/data.txt", "old data");
        put("名稱 with space.txt", "old name");
        SetFileAttributesW((root / "sub/data.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    void TearDown() override {
        SetFileAttributesW((root / "sub/data.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void put(const fs::path& rel, const std::string& bytes) {
        std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Every entry below the root: its kind, bytes, attributes and (with `times`) write time.
    std::map<std::wstring, std::string> state(bool times = true) {
        std::map<std::wstring, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            WIN32_FILE_ATTRIBUTE_DATA d{};
            GetFileAttributesExW(it->path().c_str(), GetFileExInfoStandard, &d);
            std::ostringstream s;
            s << d.dwFileAttributes;
            if (times) s << " " << d.ftLastWriteTime.dwHighDateTime << ":" << d.ftLastWriteTime.dwLowDateTime;
            if (it->is_regular_file()) {
                std::ifstream in(it->path(), std::ios::binary);
                s << " " << in.rdbuf();
            }
            out[it->path().lexically_relative(root).wstring()] = s.str();
        }
        return out;
    }
    // One update: a file kept and overwritten, a read-only file's settings changed, a
    // directory replaced by a file, a new file added.
    void change(Installation& in) {
        in.before_write(root / "app.exe", true);
        put("app.exe", "new app, longer than the old one");
        in.keep_settings(root / "sub/data.txt");
        SetFileAttributesW((root / "sub/data.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        in.before_write(root / "名稱 with space.txt", false);
        fs::create_directory(root / "名稱 with space.txt");
        in.before_write(root / "new.txt", false);
        put("new.txt", "added");
    }
    fs::path root;
};

TEST_F(InstallationWin32Test, RollBackRestoresBytesAttributesAndWhatWasReplaced) {
    const auto before = state();
    {
        Installation in(root);
        change(in);
        EXPECT_GT(in.saved_bytes(), 0u);
        in.roll_back();
    }
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(root / tavro::updater::INSTALL_FOLDER));
}

TEST_F(InstallationWin32Test, CommitKeepsTheUpdateAndALeftJournalIsRolledBackAtTheNextStart) {
    {
        Installation in(root);
        change(in);
        in.commit();
    }
    EXPECT_TRUE(fs::exists(root / "new.txt"));
    EXPECT_FALSE(fs::exists(root / tavro::updater::INSTALL_FOLDER));
    EXPECT_FALSE(recover_installation(root));

    // A run that ended without either: its folder stays until the next start rolls it back.
    // (Its copy here is made by copying, which gives the saved entries new write times.)
    const auto before = state(false);
    fs::path left = root.parent_path() / (root.filename().wstring() + L".left");
    {
        Installation in(root);
        change(in);
        fs::remove_all(left);
        fs::copy(in.folder(), left, fs::copy_options::recursive);
        in.roll_back();
    }
    // Made again, then the folder as the ended run left it.
    {
        Installation in(root);
        change(in);
        in.commit();
    }
    fs::copy(left, root / tavro::updater::INSTALL_FOLDER, fs::copy_options::recursive);
    fs::remove_all(left);
    EXPECT_THROW(Installation again(root), tavro::updater::InstallError);
    EXPECT_TRUE(recover_installation(root));
    EXPECT_EQ(state(false), before);
}

TEST_F(InstallationWin32Test, PathsOutsideTheDirectoryAreRefused) {
    Installation in(root);
    EXPECT_THROW(in.add(root.parent_path() / "elsewhere"), tavro::updater::InstallError);
    EXPECT_THROW(in.add(root), tavro::updater::InstallError);
    EXPECT_THROW(in.add(fs::path(L"D:\\other")), tavro::updater::InstallError);
}

}  // namespace
