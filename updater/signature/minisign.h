// Release signatures in the minisign format: Ed25519 over the file itself (the legacy
// form) or over its BLAKE2b-512 hash (the prehashed form), plus a second signature that
// binds the signed "trusted comment" to the first. Outcomes are values; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignedForm { Legacy, Prehashed };

// One signature file, as parsed; says nothing yet about whether it is genuine.
struct Signature {
    SignedForm form = SignedForm::Prehashed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // why it was refused, when value is empty
};

// The key as `minisign -G` writes it: its base64 line alone, or the whole public key file
// (an "untrusted comment:" line, then the base64 line).
Parsed<PublicKey> parse_public_key(std::string_view text);

// A signature file: an untrusted comment line, the base64 signature line, the
// "trusted comment: " line and the base64 global signature line. Lines end in LF or CRLF.
Parsed<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it (the eight bytes read as a little-endian number, in
// upper-case hexadecimal without leading zeros), so an operator can match it to the key
// file's comment.
std::string key_id_text(const KeyId& id);

enum class Verdict {
    Verified,
    WrongKey,            // made with another key (its key id differs)
    BadSignature,        // the content is not what was signed
    BadGlobalSignature,  // the trusted comment is not what was signed
    OtherRelease,        // genuine, but its trusted comment names another file or version
    Unreadable,
    CryptoError,
};

struct Verification {
    Verdict verdict = Verdict::CryptoError;
    std::string error;  // empty when verified; otherwise a sentence for the log

    bool ok() const noexcept { return verdict == Verdict::Verified; }
};

// Checks only that `signature` was made by `key` and that its trusted comment is the one
// signed: a file's signature can be judged this far before the file is fetched.
Verification verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks `signature` against `key` for the message in memory.
Verification verify_message(const PublicKey& key, const Signature& signature, std::string_view message);

// The same for a file on disk. The prehashed form is read in blocks; the legacy form signs
// the message itself, so the file is mapped into memory whole.
Verification verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace tavro::updater
