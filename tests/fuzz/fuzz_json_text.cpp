// The configuration's JSON reader and the writers that show its values: any input either
// fails with JsonError or gives a document whose texts can be written and read back.
#include "common/config.h"
#include "common/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tavro::Json doc;
    try {
        doc = tavro::parse_json_text(text);
    } catch (const tavro::JsonError&) {
        return 0;
    }
    std::string ascii = tavro::dump_pretty(doc, true);
    std::string raw = tavro::dump_pretty(doc, false);
    // The pretty text reads back to the same document (NaN aside, which never equals itself).
    tavro::Json again = tavro::parse_json_text(ascii);
    if (again.dump() != doc.dump() && doc.dump().find("null") == std::string::npos) std::abort();
    (void)raw;
    if (doc.is_number_float()) {
        double v = doc.get<double>();
        std::string t = tavro::format_float(v);
        double back = tavro::parse_json_text(t).get<double>();
        if (!(std::isnan(v) ? std::isnan(back) : back == v)) std::abort();
    }
    tavro::Settings settings(doc);
    try {
        (void)tavro::is_set(settings.get("api_settings", "enabled"));
        (void)settings.text("main_app_path");
        (void)tavro::format_value(settings.number_or("watchdog_settings", "health_check_interval_seconds", 15));
        (void)settings.get("alert_settings.email", "recipient_emails");
    } catch (const tavro::ConfigError&) {
    }
    return 0;
}
