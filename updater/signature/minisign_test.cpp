#include "updater/signature/minisign.h"

#include "common/file_io.h"

#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;

// Keys and signatures are made by the real minisign tool, as a publisher would.
class Minisign : public ::testing::Test {
protected:
#ifdef _WIN32
    // The minisign tool that makes the keys and signatures runs on the build machine only.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override { GTEST_SKIP() << "no minisign tool on Windows"; }
#else
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("minisign_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        for (const char* name : {"a", "b"}) {
            run("minisign -G -W -p " + q(dir_ / (std::string(name) + ".pub")) + " -s " + q(dir_ / (std::string(name) + ".key")));
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
#endif

    static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    }
    static fs::path write(const std::string& name, const std::string& bytes) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Signs `file` with key `key_name`; returns the signature file's text.
    static std::string sign(const fs::path& file, SignedForm form, const std::string& comment,
                            const std::string& key_name = "a") {
        auto sig = file;
        sig += ".minisig";
        run("minisign -S " + std::string(form == SignedForm::Legacy ? "-l " : "") + "-s " +
            q(dir_ / (key_name + ".key")) + " -m " + q(file) + " -x " + q(sig) + " -t '" + comment + "'");
        return read_file_bytes(sig);
    }
    static PublicKey key(const std::string& name = "a") {
        auto parsed = parse_public_key(read_file_bytes(dir_ / (name + ".pub")));
        EXPECT_TRUE(parsed.value) << parsed.error;
        return parsed.value.value_or(PublicKey{});
    }
    static Signature parse(const std::string& text) {
        auto parsed = parse_signature(text);
        EXPECT_TRUE(parsed.value) << parsed.error;
        return parsed.value.value_or(Signature{});
    }

    static fs::path dir_;
};
fs::path Minisign::dir_;

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(KeyIdText, ReadsTheBytesAsALittleEndianNumber) {
    EXPECT_EQ(key_id_text({0xF3, 0x3A, 0x3B, 0xA6, 0xBB, 0x78, 0x99, 0xEF}), "EF9978BBA63B3AF3");
    EXPECT_EQ(key_id_text({0xF3, 0x3A, 0x3B, 0xA6, 0xBB, 0x78, 0x99, 0x0E}), "E9978BBA63B3AF3");
    EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST_F(Minisign, ReadsTheKeyAsLineOrAsWholeFile) {
    std::string file = read_file_bytes(dir_ / "a.pub");
    std::string line = file.substr(file.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    PublicKey from_file = key();
    for (const std::string& text : {line, "  " + line + "\r\n", file}) {
        auto parsed = parse_public_key(text);
        ASSERT_TRUE(parsed.value) << parsed.error << " for " << text;
        EXPECT_EQ(parsed.value->key, from_file.key);
        EXPECT_EQ(parsed.value->key_id, from_file.key_id);
    }
    // The comment minisign writes names the key id the way key_id_text prints it.
    EXPECT_NE(file.find("minisign public key " + key_id_text(from_file.key_id)), std::string::npos) << file;

    const std::string refused[] = {
        "",
        "untrusted comment: only a comment",
        line.substr(0, line.size() - 4),          // too short
        line + "AAAA",                            // too long
        line.substr(0, 10) + "*" + line.substr(11),  // not base64
        line + "\n" + line,                       // two keys
        base64("Xd" + std::string(40, 'k')),      // not an Ed25519 key
    };
    for (const auto& text : refused) {
        auto parsed = parse_public_key(text);
        EXPECT_FALSE(parsed.value) << text;
        EXPECT_NE(parsed.error.find("公鑰格式錯誤"), std::string::npos) << parsed.error;
    }
}

TEST_F(Minisign, VerifiesBothFormsFromFileAndMemory) {
    // Larger than one read block and not a multiple of it; and an empty file.
    for (size_t size : {size_t(3 * 1024 * 1024 + 17), size_t(0)}) {
        auto file = write("release.tar", random_bytes(size, 1));
        for (SignedForm form : {SignedForm::Legacy, SignedForm::Prehashed}) {
            SCOPED_TRACE(std::to_string(size) + (form == SignedForm::Legacy ? " legacy" : " prehashed"));
            Signature sig = parse(sign(file, form, "file:release.tar version:2.0"));
            EXPECT_EQ(sig.form, form);
            EXPECT_EQ(sig.trusted_comment, "file:release.tar version:2.0");
            auto v = verify_file(key(), sig, file);
            EXPECT_TRUE(v.ok()) << v.error;
            v = verify_message(key(), sig, read_file_bytes(file));
            EXPECT_TRUE(v.ok()) << v.error;
        }
    }
}

TEST_F(Minisign, RefusesWhatWasNotSignedByTheKey) {
    const std::string content = random_bytes(100000, 2);
    auto file = write("content", content);
    for (SignedForm form : {SignedForm::Legacy, SignedForm::Prehashed}) {
        SCOPED_TRACE(form == SignedForm::Legacy ? "legacy" : "prehashed");
        Signature good = parse(sign(file, form, "file:content version:1"));
        Signature other_key = parse(sign(file, form, "file:content version:1", "b"));

        std::string tampered = content;
        tampered[tampered.size() - 1] ^= 1;
        Signature relabelled = good;  // the other form's label on the same signature
        relabelled.form = form == SignedForm::Legacy ? SignedForm::Prehashed : SignedForm::Legacy;
        Signature comment_changed = good;
        comment_changed.trusted_comment = "file:content version:9";
        Signature forged_key_id = other_key;  // another key's signature claiming our key id
        forged_key_id.key_id = good.key_id;
        Signature global_swapped = good;
        global_swapped.global_signature = other_key.global_signature;

        struct Case {
            const char* what;
            Signature sig;
            std::string message;
            Verdict verdict;
            Verdict comment_only;  // judged before the file is there: key and trusted comment
        };
        const Case cases[] = {
            {"tampered content", good, tampered, Verdict::BadSignature, Verdict::Verified},
            {"shorter content", good, content.substr(1), Verdict::BadSignature, Verdict::Verified},
            {"other form", relabelled, content, Verdict::BadSignature, Verdict::Verified},
            {"trusted comment changed", comment_changed, content, Verdict::BadGlobalSignature,
             Verdict::BadGlobalSignature},
            {"global signature of another key", global_swapped, content, Verdict::BadGlobalSignature,
             Verdict::BadGlobalSignature},
            {"another key", other_key, content, Verdict::WrongKey, Verdict::WrongKey},
            {"another key with our key id", forged_key_id, content, Verdict::BadSignature,
             Verdict::BadGlobalSignature},
        };
        for (const auto& c : cases) {
            auto in_memory = verify_message(key(), c.sig, c.message);
            EXPECT_EQ(in_memory.verdict, c.verdict) << c.what << ": " << in_memory.error;
            EXPECT_FALSE(in_memory.error.empty()) << c.what;
            auto on_disk = verify_file(key(), c.sig, write("case", c.message));
            EXPECT_EQ(on_disk.verdict, c.verdict) << c.what << ": " << on_disk.error;
            EXPECT_EQ(verify_trusted_comment(key(), c.sig).verdict, c.comment_only) << c.what;
        }
        auto wrong = verify_message(key(), other_key, content);
        EXPECT_NE(wrong.error.find(key_id_text(other_key.key_id)), std::string::npos) << wrong.error;
    }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
    auto file = write("m", "m");
    const std::string text = sign(file, SignedForm::Prehashed, "file:m version:1");
    auto lines = [&] {
        std::vector<std::string> l;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            l.push_back(text.substr(start, end - start));
        }
        return l;
    }();
    ASSERT_EQ(lines.size(), 4u) << text;
    auto join = [](std::vector<std::string> l) {
        std::string s;
        for (auto& x : l) s += x + "\n";
        return s;
    };
    auto with = [&](size_t i, std::string line) {
        auto l = lines;
        l[i] = std::move(line);
        return join(l);
    };
    std::string sig_bytes(74, 'x');
    sig_bytes[0] = 'E';
    sig_bytes[1] = 'x';

    EXPECT_TRUE(parse_signature(text).value);
    EXPECT_TRUE(parse_signature(join({lines[0] + "\r", lines[1] + "\r", lines[2] + "\r", lines[3] + "\r"})).value)
        << "CRLF line ends";
    const std::pair<const char*, std::string> refused[] = {
        {"empty", ""},
        {"garbage", random_bytes(300, 3)},
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"five lines", text + "more\n"},
        {"no untrusted comment", with(0, "comment: x")},
        {"no trusted comment", with(2, "trusted: file:m version:1")},
        {"signature not base64", with(1, lines[1].substr(0, 20) + "!" + lines[1].substr(21))},
        {"signature cut short", with(1, lines[1].substr(0, lines[1].size() - 4))},
        {"space inside base64", with(1, lines[1].substr(0, 20) + " " + lines[1].substr(20))},
        {"unknown algorithm", with(1, base64(sig_bytes))},
        {"global signature cut short", with(3, lines[3].substr(0, 40))},
        {"global signature of 66 bytes", with(3, base64(std::string(66, 'g')))},
    };
    for (const auto& [what, bad] : refused) {
        auto parsed = parse_signature(bad);
        EXPECT_FALSE(parsed.value) << what;
        EXPECT_NE(parsed.error.find("簽章檔格式錯誤"), std::string::npos) << what << ": " << parsed.error;
    }
}

TEST_F(Minisign, FileThatCannotBeReadIsReportedWithoutBlocking) {
    auto file = write("r", "r");
    std::vector<fs::path> unreadable{dir_ / "missing", dir_};
#ifndef _WIN32
    auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    unreadable.push_back(fifo);
#endif
    for (SignedForm form : {SignedForm::Legacy, SignedForm::Prehashed}) {
        Signature sig = parse(sign(file, form, "c"));
        for (const fs::path& path : unreadable) {
            auto v = verify_file(key(), sig, path);
            EXPECT_EQ(v.verdict, Verdict::Unreadable) << path << ": " << v.error;
            EXPECT_NE(v.error.find(path.string()), std::string::npos) << v.error;
        }
    }
}

}  // namespace
}  // namespace tavro::updater
