#include "common/error.h"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>
#include <vector>

namespace tavro {
namespace {

std::string short_function(const char* full) {
    // "void tavro::foo(int)" -> "tavro::foo"
    std::string name = full;
    if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
    if (auto space = name.rfind(' '); space != std::string::npos) name.erase(0, space + 1);
    return name;
}

std::string level_line(const std::source_location& where) {
    std::string file = where.file_name();
    // Keep the path below the project root: "common/process_posix.cpp".
    for (const char* dir : {"/common/", "/watchdog/", "/updater/", "/tests/", "/bench/"}) {
        if (auto pos = file.rfind(dir); pos != std::string::npos) {
            file.erase(0, pos + 1);
            break;
        }
    }
    return "  at " + short_function(where.function_name()) + " (" + file + ":" +
           std::to_string(where.line()) + ")";
}

std::string type_name(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : typeid(e).name();
}

// Walks the nested chain: contexts add call levels, the innermost exception gives the kind.
void collect(const std::exception& e, std::vector<std::string>& levels, std::string& last) {
    if (auto* c = dynamic_cast<const Context*>(&e)) {
        levels.push_back(level_line(c->where()));
    } else if (auto* f = dynamic_cast<const Failure*>(&e)) {
        levels.push_back(level_line(f->where()));
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect(inner, levels, last);
        return;
    } catch (...) {
        last = "unknown: non-standard exception";
        return;
    }
    if (!dynamic_cast<const Context*>(&e)) last = type_name(e) + ": " + e.what();
}

}  // namespace

void rethrow_with_context(std::source_location where) {
    std::throw_with_nested(Context(where));
}

std::string describe(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return describe(inner);
    } catch (...) {
        return "unknown failure";
    }
    return e.what();
}

std::string describe(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describe(ex);
    } catch (...) {
    }
    return "unknown failure";
}

std::string format_details(std::exception_ptr e, const std::source_location& log_site) {
    std::vector<std::string> levels{level_line(log_site)};
    std::string last = "unknown: non-standard exception";
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        collect(ex, levels, last);
    } catch (...) {
    }
    std::string text = "Failure details (outermost call first):";
    for (const auto& l : levels) text += "\n" + l;
    text += "\n" + last;
    return text;
}

}  // namespace tavro
