#pragma once

// Texts for the operating system's error codes.

#include <QString>

namespace SystemErrorText {

// "<message> (Windows error <code>)", or "Windows error <code>" when the
// system has no message. The message is used as it is: a system message may
// hold placeholders of its own ("%1 is not a valid Win32 application."), so
// it is never run through another arg(). Line breaks and other control
// characters in it become single spaces.
QString describe(const QString& message, unsigned long code);

#ifdef _WIN32
// The calling thread's last Windows error (GetLastError) with its system
// message.
QString lastWindowsError();
#endif

} // namespace SystemErrorText
