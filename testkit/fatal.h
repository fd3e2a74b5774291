// EXPECT_FATAL(statement, message): the statement ends in the program's fatal error,
// tidelink::Fatal, whose text is exactly `message`. For the in-process tests beside the
// code, where that type is declared; the failure says what was thrown instead.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

#include "testkit/files.h"

namespace testkit {

template <class Error, class Statement>
::testing::AssertionResult endsIn(Statement&& statement, std::string_view message) {
    try {
        statement();
    } catch (const Error& error) {
        if (error.what() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the fatal error says " << describe(error.what()) << "instead of " << describe(message);
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure() << "another exception: " << other.what();
    }
    return ::testing::AssertionFailure() << "it ended without a fatal error";
}

}  // namespace testkit

#define EXPECT_FATAL(statement, message) \
    EXPECT_TRUE(::testkit::endsIn<::tidelink::Fatal>([&] { statement; }, message)) << #statement
