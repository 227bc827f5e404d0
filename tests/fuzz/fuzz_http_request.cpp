// The status API's request reader: bytes arrive in arbitrary pieces; whatever they are, the
// reader ends in a defined state, keeps its buffers bounded, and the request line it logs is
// valid UTF-8 without control characters.
#include "watchdog/http/http_request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool clean_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavro::watchdog::RequestReader;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses the size of the pieces the bytes arrive in.
    size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    RequestReader reader;
    RequestReader::State state = RequestReader::State::Reading;
    for (size_t i = 0; i < bytes.size() && state == RequestReader::State::Reading; i += piece) {
        state = reader.feed(bytes.substr(i, piece));
    }
    if (state == RequestReader::State::Reading) state = reader.end_of_input();
    if (state == RequestReader::State::Reading) std::abort();  // the input has ended
    const auto& request = reader.request();
    if (request.request_line.size() > tavro::watchdog::MAX_REQUEST_LINE) std::abort();
    if (!clean_utf8(tavro::watchdog::latin1_for_log(request.request_line))) std::abort();
    if (state == RequestReader::State::Ready && request.error_status == 0 && request.method.empty()) std::abort();
    return 0;
}
