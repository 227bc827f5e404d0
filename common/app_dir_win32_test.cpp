#include "common/app_dir.h"
#include "common/file_io.h"

#include "common/child_win32_test.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tavro {
namespace {

// The program finds its folder from its own executable, also in a folder whose name
// is not in the system's code page.
TEST(AppDirWin32, FoundFromTheExecutablesPath) {
    fs::path dir = test::temp_folder("app_dir") / fs::path(u8"應用 程式");
    fs::create_directories(dir);
    fs::path exe = test::copy_of_this_program(dir, "tavro_app_dir.exe");
    fs::path out = dir.parent_path() / "answer.txt";
    auto u8 = out.u8string();
    Process child = Process::open(test::start_child(exe, "appdir|" + std::string(u8.begin(), u8.end())));
    child.wait(std::chrono::seconds(10));

    std::ifstream in(out, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(fs::path(std::u8string(text.begin(), text.end())), dir) << text;
    in.close();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
}

TEST(AppDirWin32, WindowsLineEndsAndFileNames) {
    EXPECT_EQ(LINE_END, "\r\n");
    EXPECT_TRUE(FILE_NAMES_IGNORE_CASE);
}

TEST(AppDirWin32, OpenFileTakesUnicodeNames) {
    fs::path path = test::temp_folder("open_file") / fs::path(u8"日誌_檔.txt");
    std::FILE* f = open_file(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(path));
    // Log texts and failure descriptions take paths through string(): it gives UTF-8 here.
    EXPECT_EQ(path.filename().string(), "日誌_檔.txt");
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
}

}  // namespace
}  // namespace tavro
