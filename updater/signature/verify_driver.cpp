// signature_verify_driver PUBLIC_KEY_FILE FILE SIGNATURE_FILE: verifies FILE as the updater
// does; exit status 0 when verified, 1 when not (the reason on standard error), 2 on misuse.
#include "common/file_io.h"
#include "updater/signature/minisign.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    using namespace tavro::updater;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE FILE SIGNATURE_FILE\n", argv[0]);
        return 2;
    }
    try {
        auto key = parse_public_key(tavro::read_file_bytes(argv[1]));
        auto sig = parse_signature(tavro::read_file_bytes(argv[3]));
        if (!key.value || !sig.value) {
            std::fprintf(stderr, "%s\n", (key.value ? sig.error : key.error).c_str());
            return 1;
        }
        auto v = verify_file(*key.value, *sig.value, argv[2]);
        if (!v.ok()) {
            std::fprintf(stderr, "%s\n", v.error.c_str());
            return 1;
        }
        std::printf("verified: %s\n", sig.value->trusted_comment.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
