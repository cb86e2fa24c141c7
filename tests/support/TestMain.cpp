// Entry point of every test program: logging goes to standard output at the
// level the environment asks for (VX_TEST_LOG=0..2, default quiet).
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
