#include "support/Emulator.h"

namespace vx {
namespace test {

bool runsUnderEmulator() {
#ifdef VX_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

} // namespace test
} // namespace vx
