// Runs a test body once per cipher backend, skipping those this machine lacks.
#pragma once

#include <gtest/gtest.h>

#include "cipher/backend.hpp"

namespace quarlock::test {

class backend_test : public ::testing::TestWithParam<cipher_backend> {
protected:
    void SetUp() override {
        previous_ = active_backend();
        if (!select_backend(GetParam()))
            GTEST_SKIP() << backend_name(GetParam()) << " is not supported on this machine";
    }
    void TearDown() override { select_backend(previous_); }

private:
    cipher_backend previous_{};
};

inline std::string backend_param_name(const ::testing::TestParamInfo<cipher_backend>& info) {
    return backend_name(info.param);
}

}  // namespace quarlock::test

#define QUARLOCK_FOR_EVERY_BACKEND(suite)                                               \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::ValuesIn(::quarlock::all_backends), \
                             ::quarlock::test::backend_param_name)
