/*
 * Sends results through stdio's stdout and keeps the errno of the first failure it sees, because
 * the stream's error flag tells that a write failed but not why. Both write and failure judge by
 * that flag, which stays set, so one failed write makes each later call report failure too.
 */
#include "applications/ResultOutput.h"

#include "utils/Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vx::ravlet {

void ResultOutput::holdClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as the lower ones are open.
        const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            close(held);
        }
    }
}

bool ResultOutput::write(const std::string& text) {
    // Cleared so that a failure that sets no errno leaves error_ at 0 instead of a stale reason.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if ((!written || std::fflush(stdout) != 0) && error_ == 0) {
        error_ = errno;
    }
    return std::ferror(stdout) == 0;
}

std::optional<std::string> ResultOutput::failure() {
    errno = 0;
    if (std::fflush(stdout) != 0 && error_ == 0) {
        error_ = errno;
    }
    if (std::ferror(stdout) == 0) {
        return std::nullopt;
    }
    if (error_ == 0) {
        // A line of the console log, written from an engine thread.
        error_ = utils::consoleWriteError();
    }
    std::string line = "Error writing to standard output";
    if (error_ != 0) {
        line += ": " + std::system_category().message(error_);
    }
    return line;
}

} // namespace vx::ravlet
