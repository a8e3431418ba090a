#include "SystemErrorText.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* message;
    unsigned long code;
    const char* expected;
};

TEST(SystemErrorText, MessageKeptAsItIsWithTheCodeAfterIt)
{
    const Case cases[] = {
        // A system message with a placeholder of its own keeps it: the code
        // is written once, after the message.
        { "%1 is not a valid Win32 application.\r\n", 193,
            "%1 is not a valid Win32 application. (Windows error 193)" },
        { "The %1 function failed: %2.", 5, "The %1 function failed: %2. (Windows error 5)" },
        // Line breaks and other control characters become one space.
        { "Access is denied.\r\nRetry\tlater.\x01", 5, "Access is denied. Retry later. (Windows error 5)" },
        // No message from the system: only the code.
        { "", 1234, "Windows error 1234" },
        { " \r\n", 4294967295UL, "Windows error 4294967295" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            SystemErrorText::describe(QString::fromUtf8(c.message), c.code), QString::fromUtf8(c.expected))
            << c.message;
}

} // namespace
