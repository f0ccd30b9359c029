#pragma once

#include <stdexcept>
#include <string>

namespace wyv {

// A mistake in what the user asked for: bad values, unreadable files, addresses that do not
// resolve, ports that cannot be had. main() prints the message as one line and exits nonzero.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& what, int exit_code = 1)
        : std::runtime_error(what), exit_code_(exit_code) {}
    int ExitCode() const { return exit_code_; }

private:
    int exit_code_;
};

} // namespace wyv
