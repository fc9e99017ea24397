// The main() of every test program: isolate the program first (see
// Sandbox.h), then run the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sandbox.h"

int main(int argc, char** argv) {
    TestSupport::IsolateTestProcess();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
