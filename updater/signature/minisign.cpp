#include "updater/signature/minisign.h"

#include "common/file_io.h"
#include "updater/signature/mapped_file.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tavro::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Blocks in which a prehashed file is read: large enough that the calls cost nothing
// against the hashing, small enough to stay in the cache.
constexpr size_t READ_BLOCK = 256 * 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The lines of a text, without their LF or CRLF ends.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard base64 of exactly `size` bytes. OpenSSL's block decoder skips white space
// and ignores some padding mistakes, so the text is checked here first.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, size_t size) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
    for (size_t i = 0; i < text.size() - pads; ++i) {
        if (!is_base64_char(text[i])) return std::nullopt;
    }
    if (text.size() / 4 * 3 - pads != size) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n != static_cast<int>(out.size())) return std::nullopt;
    out.resize(size);
    return out;
}

std::string openssl_error(const char* call) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return call;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(call) + ": " + text;
}

Verification outcome(Verdict verdict, std::string error = {}) { return Verification{verdict, std::move(error)}; }

// 1: the signature is good; 0: it is not; -1: OpenSSL failed (error filled in).
int ed25519_verify(const PublicKey& key, const unsigned char* signature, const unsigned char* message, size_t size,
                   std::string& error) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) {
        error = openssl_error("EVP_PKEY_new_raw_public_key");
        return -1;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        error = openssl_error("EVP_DigestVerifyInit");
        return -1;
    }
    int r = EVP_DigestVerify(ctx.get(), signature, 64, message, size);
    if (r == 1) return 1;
    if (r == 0) {
        ERR_clear_error();
        return 0;
    }
    error = openssl_error("EVP_DigestVerify");
    return -1;
}

Verification check_global(const PublicKey& key, const Signature& sig) {
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    std::string error;
    int r = ed25519_verify(key, sig.global_signature.data(), global.data(), global.size(), error);
    if (r < 0) return outcome(Verdict::CryptoError, "OpenSSL 驗證失敗: " + error);
    if (r == 0) return outcome(Verdict::BadGlobalSignature, "可信註解的簽章不符");
    return outcome(Verdict::Verified);
}

// What the signature covers, for either form, and then the trusted comment.
Verification check_signed_bytes(const PublicKey& key, const Signature& sig, const unsigned char* covered, size_t size) {
    std::string error;
    int r = ed25519_verify(key, sig.signature.data(), covered, size, error);
    if (r < 0) return outcome(Verdict::CryptoError, "OpenSSL 驗證失敗: " + error);
    if (r == 0) return outcome(Verdict::BadSignature, "簽章不符: 內容與簽章不一致");
    return check_global(key, sig);
}

std::optional<Verification> check_key(const PublicKey& key, const Signature& sig) {
    if (key.key_id == sig.key_id) return std::nullopt;
    return outcome(Verdict::WrongKey, "簽章的金鑰 ID 為 " + key_id_text(sig.key_id) + "，與設定的公鑰 (" +
                                          key_id_text(key.key_id) + ") 不符");
}

class Blake2b {
public:
    Blake2b() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
    }
    void update(const void* data, size_t size) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
    bool finish(std::array<unsigned char, 64>& out) {
        unsigned int n = 0;
        ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) == 1 && n == out.size();
        return ok_;
    }
    bool ok() const { return ok_; }

private:
    MdCtx ctx_;
    bool ok_ = false;
};

}  // namespace

std::string key_id_text(const KeyId& id) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = id.size(); i-- > 0;) {
        text += HEX[id[i] >> 4];
        text += HEX[id[i] & 15];
    }
    // Without leading zeros, as minisign writes it into the key file's comment.
    size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

Parsed<PublicKey> parse_public_key(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split_lines(text)) {
        line = trim(line);
        if (!line.empty()) lines.push_back(line);
    }
    if (!lines.empty() && lines.front().substr(0, UNTRUSTED_PREFIX.size()) == UNTRUSTED_PREFIX) {
        lines.erase(lines.begin());
    }
    if (lines.size() != 1) return {std::nullopt, "公鑰格式錯誤: 應為一行 base64 文字"};
    auto bytes = decode_base64(lines.front(), 2 + 8 + 32);
    if (!bytes) return {std::nullopt, "公鑰格式錯誤: 不是 42 bytes 的 base64 文字"};
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return {std::nullopt, "公鑰格式錯誤: 不是 Ed25519 公鑰"};
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return {key, {}};
}

Parsed<Signature> parse_signature(std::string_view text) {
    auto refuse = [](const char* why) { return Parsed<Signature>{std::nullopt, std::string("簽章檔格式錯誤: ") + why}; };
    auto lines = split_lines(text);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4) return refuse("應為四行");
    if (lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) return refuse("第一行不是 'untrusted comment:'");
    if (lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) return refuse("第三行不是 'trusted comment: '");

    auto sig = decode_base64(trim(lines[1]), 2 + 8 + 64);
    if (!sig) return refuse("簽章不是 74 bytes 的 base64 文字");
    auto global = decode_base64(trim(lines[3]), 64);
    if (!global) return refuse("可信註解的簽章不是 64 bytes 的 base64 文字");

    Signature s;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        s.form = SignedForm::Legacy;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        s.form = SignedForm::Prehashed;
    } else {
        return refuse("不支援的簽章演算法");
    }
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return {std::move(s), {}};
}

Verification verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (auto wrong = check_key(key, signature)) return *wrong;
    return check_global(key, signature);
}

Verification verify_message(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (auto wrong = check_key(key, signature)) return *wrong;
    if (signature.form == SignedForm::Legacy) {
        return check_signed_bytes(key, signature, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    }
    Blake2b hash;
    hash.update(message.data(), message.size());
    std::array<unsigned char, 64> digest{};
    if (!hash.finish(digest)) return outcome(Verdict::CryptoError, "OpenSSL 驗證失敗: " + openssl_error("BLAKE2b-512"));
    return check_signed_bytes(key, signature, digest.data(), digest.size());
}

Verification verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    if (auto wrong = check_key(key, signature)) return *wrong;
    if (signature.form == SignedForm::Legacy) {
        std::string error;
        MappedFile mapped = MappedFile::open(file, error);
        if (!error.empty()) return outcome(Verdict::Unreadable, "無法讀取 '" + file.string() + "': " + error);
        return verify_message(key, signature, mapped.bytes());
    }

    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
        return outcome(Verdict::Unreadable, "無法讀取 '" + file.string() + "': 不是一般檔案");
    }
    File f(open_file(file, "rb"));
    if (!f) return outcome(Verdict::Unreadable, "無法讀取 '" + file.string() + "': " + std::strerror(errno));
    std::setvbuf(f.get(), nullptr, _IONBF, 0);  // the blocks go straight into our buffer
    std::vector<unsigned char> block(READ_BLOCK);
    Blake2b hash;
    while (hash.ok()) {
        size_t n = std::fread(block.data(), 1, block.size(), f.get());
        hash.update(block.data(), n);
        if (n < block.size()) break;
    }
    if (std::ferror(f.get())) return outcome(Verdict::Unreadable, "無法讀取 '" + file.string() + "': " + std::strerror(errno));
    std::array<unsigned char, 64> digest{};
    if (!hash.finish(digest)) return outcome(Verdict::CryptoError, "OpenSSL 驗證失敗: " + openssl_error("BLAKE2b-512"));
    return check_signed_bytes(key, signature, digest.data(), digest.size());
}

}  // namespace tavro::updater
