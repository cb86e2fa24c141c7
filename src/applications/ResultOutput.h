#pragma once
// Standard output of a program's results. A write to it that fails (the
// program's own, or one of the console log's from another thread: both go
// through the same stdio stream) is a failure of the run, not a silent loss.

#include <optional>
#include <string>

namespace vx::ravlet {

class ResultOutput {
public:
    /// Puts /dev/null, opened for the other direction, on each of the
    /// standard descriptors (0, 1 and 2) the program was started without:
    /// no socket or capture it opens takes that number and receives what is
    /// written to standard output, and a write there fails (EBADF) as it
    /// would on the closed descriptor. Call first in main.
    static void holdClosedStandardDescriptors();

    /// Writes `text` to standard output and flushes it; false when a write
    /// to it has failed, this one or an earlier one.
    bool write(const std::string& text);
    /// Flushes standard output; the line that tells that a write to it
    /// failed ("Error writing to standard output", then ": " and the reason
    /// where it is known: the first failed write's seen here, else the
    /// console log's, utils::consoleWriteError), or nothing when all that
    /// was written reached it.
    std::optional<std::string> failure();

private:
    /// The reason of the first failed write seen here; 0 while none is known.
    int error_ = 0;
};

} // namespace vx::ravlet
