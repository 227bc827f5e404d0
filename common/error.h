// Failures that carry where they arose, so that a log record "with details" can name the
// call levels from the outermost caller down to the point of failure.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace tavro {

// A failure raised by this system's own code. It remembers the function that raised it;
// layers it passes through may wrap it with std::throw_with_nested(Context{...}).
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& description,
                     std::source_location where = std::source_location::current())
        : std::runtime_error(description), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }
    // The failure's kind as shown in detail lines ("ProcessGone", "ConfigError", ...).
    virtual const char* kind() const noexcept { return "Failure"; }

private:
    std::source_location where_;
};

// A call level that a failure passed through on its way out. Thrown with
// std::throw_with_nested so that the original failure stays reachable.
class Context : public std::runtime_error {
public:
    explicit Context(std::source_location where = std::source_location::current())
        : std::runtime_error(where.function_name()), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Rethrows the exception being handled, wrapped with the caller's call level.
[[noreturn]] void rethrow_with_context(std::source_location where = std::source_location::current());

// The description of a failure: what() of the innermost failure, unwrapping contexts.
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

// Detail lines for a log record: a heading, one line per call level from the outermost
// (the logging site) to the point of failure, then "kind: description".
std::string format_details(std::exception_ptr e, const std::source_location& log_site);

}  // namespace tavro
