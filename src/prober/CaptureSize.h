#pragma once
// How large a live capture is, as a task asks for it and the capture pool
// activates it.

namespace vx::ravlet::prober {

/// 0 takes the pool's default.
struct CaptureSize {
    int snapshotLength = 0; ///< bytes of each frame kept
    int bufferSize = 0;     ///< bytes of the kernel's buffer of frames not read yet

    bool isDefault() const { return snapshotLength == 0 && bufferSize == 0; }
};

} // namespace vx::ravlet::prober
