#pragma once
// Whether the tests run under user-mode emulation (the arm64 cross build runs
// its tests under qemu-user), which lacks some kernel interfaces: see the
// README's paragraph on qemu.

namespace vx {
namespace test {

/// True in a cross build whose tests run under an emulator.
bool runsUnderEmulator();

} // namespace test
} // namespace vx
