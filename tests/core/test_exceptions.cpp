/*
 * Checks what text a user gets to see for a string, an exception or an exception pointer, and that
 * an argument error keeps its parts.
 */
#include "core/nuvra_chat_exceptions.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_exceptions
{
using namespace nuvra_chat;

TEST(Exceptions, UserFacingMessageDropsALeadingExceptionPrefixOnce)
{
    // One prefix is taken off, not all of them, and only at the very start, so "Broken Exception:
    // x" below stays whole.
    EXPECT_EQ(userFacingMessage(QStringLiteral("Exception: Exception: x")), QStringLiteral("Exception: x"));
    EXPECT_EQ(userFacingMessage(QStringLiteral("Broken Exception: x")), QStringLiteral("Broken Exception: x"));
    EXPECT_EQ(userFacingMessage(StateError(QStringLiteral("Exception: closed"))), QStringLiteral("closed"));
    EXPECT_EQ(userFacingMessage(std::make_exception_ptr(std::runtime_error("Exception: raw"))), QStringLiteral("raw"));
    // A null pointer holds no exception to rethrow and gives an empty text.
    EXPECT_EQ(userFacingMessage(std::exception_ptr()), QString());
}

TEST(Exceptions, ArgumentErrorKeepsNameAndValue)
{
    const ArgumentError error(QStringLiteral("limit"), QStringLiteral("-1"), QStringLiteral("must be positive"));
    EXPECT_EQ(error.name(), QStringLiteral("limit"));
    EXPECT_EQ(error.invalidValue(), QStringLiteral("-1"));
    EXPECT_TRUE(error.message().contains(QStringLiteral("limit")));
}

} // namespace test_exceptions
