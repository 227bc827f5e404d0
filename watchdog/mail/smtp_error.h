// The failure of a mail exchange. Its description never holds the login password.
#pragma once

#include "common/error.h"

namespace tavro::watchdog {

class SmtpError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "SmtpError"; }
};

}  // namespace tavro::watchdog
