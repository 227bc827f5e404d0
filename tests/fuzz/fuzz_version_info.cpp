// What the update worker does with a server's version_info.json before anything is written:
// decoding the body by its charset, reading it as JSON, comparing the offered version and
// checking the archive name. None of it may crash, whatever the server sends.
#include "common/json_text.h"
#include "updater/archive/archive_members.h"
#include "updater/text/text_decode.h"
#include "updater/worker/update_worker.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavro;
    if (size == 0) return 0;
    static const char* const TYPES[] = {"application/json", "text/plain", "application/octet-stream",
                                        "application/json; charset=utf-16", "text/html; charset=latin-1",
                                        "application/json; charset=bogus"};
    std::string content_type = TYPES[data[0] % 6];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text;
    try {
        text = updater::decode_to_utf8(body, updater::json_charset(content_type, body));
    } catch (const std::exception&) {
        return 0;
    }
    Json doc;
    try {
        doc = parse_json_text(text);
    } catch (const JsonError&) {
        return 0;
    }
    if (!doc.is_object()) return 0;
    auto version = doc.find("version");
    if (version != doc.end() && version->is_string()) {
        const std::string& v = version->get_ref<const std::string&>();
        bool greater = updater::is_version_greater(v, "1.0.0");
        // A version is never greater than itself.
        if (updater::is_version_greater(v, v)) std::abort();
        (void)greater;
    }
    auto files = doc.find("files");
    if (files != doc.end() && files->is_array() && !files->empty() && (*files)[0].is_string()) {
        if (auto parts = updater::relative_parts((*files)[0].get_ref<const std::string&>())) {
            for (const auto& p : *parts) {
                if (p == ".." || p.empty()) std::abort();
            }
        }
    }
    return 0;
}
