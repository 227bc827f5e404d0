#include "common/config.h"

#include "common/own_file.h"
#include "common/file_io.h"
#include "common/file_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavro {

bool is_set(const Json* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;  // NaN is set
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object()) return !value->empty();
    return true;
}

const Json& Settings::object_root() const {
    if (!root_.is_object()) {
        throw ConfigError(std::string("the configuration's top level is ") + root_.type_name() +
                          ", not an object");
    }
    return root_;
}

const Json* Settings::get(std::string_view key) const {
    const Json& root = object_root();
    auto it = root.find(key);
    return it == root.end() ? nullptr : &*it;
}

const Json* Settings::section(std::string_view dotted) const {
    const Json* node = &object_root();
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto part = dotted.substr(0, dot);
        auto it = node->find(part);
        if (it == node->end() || !it->is_object()) return nullptr;
        node = &*it;
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return node;
}

const Json* Settings::get(std::string_view section_name, std::string_view key) const {
    const Json* s = section(section_name);
    if (s == nullptr) return nullptr;
    auto it = s->find(key);
    return it == s->end() ? nullptr : &*it;
}

static std::optional<std::string> as_text(const Json* v) {
    if (v != nullptr && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> Settings::text(std::string_view key) const { return as_text(get(key)); }

std::optional<std::string> Settings::text(std::string_view section_name, std::string_view key) const {
    return as_text(get(section_name, key));
}

Json Settings::number_or(std::string_view section_name, std::string_view key, Json fallback) const {
    const Json* v = get(section_name, key);
    if (v != nullptr && v->is_number()) return *v;
    return fallback;
}

Settings load_settings(const std::filesystem::path& file, bool require_object) {
    if (std::error_code ec; std::filesystem::is_directory(file, ec)) {
        throw ConfigError(file.string() + ": is a directory");
    }
    std::string bytes;
    try {
        // Never through a link, and never waiting on a FIFO left under the name.
        bytes = read_own_file(file);
    } catch (const Failure& e) {
        throw ConfigError(e.what());
    }
    Json root;
    try {
        root = parse_json_text(bytes);
    } catch (const JsonError& e) {
        throw ConfigError(e.what());
    }
    if (require_object && !root.is_object()) {
        throw ConfigError(std::string("the top level is ") + root.type_name() + ", not an object");
    }
    return Settings(std::move(root));
}

}  // namespace tavro
