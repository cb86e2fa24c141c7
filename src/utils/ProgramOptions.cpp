#include "utils/ProgramOptions.h"

namespace vx {
namespace ravlet {
namespace utils {

accumulator_type<int>* accumulator(int* store) {
    return new accumulator_type<int>([store](const int& count) { *store = count; });
}

} // namespace utils
} // namespace ravlet
} // namespace vx
