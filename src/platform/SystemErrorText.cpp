#include "SystemErrorText.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace SystemErrorText {

QString describe(const QString& message, unsigned long code)
{
    QString text;
    text.reserve(message.size());
    for (const QChar c : message)
        text += c.category() == QChar::Other_Control ? QLatin1Char(' ') : c;
    text = text.simplified();
    const QString number = QString::number(code);
    if (text.isEmpty())
        return QStringLiteral("Windows error ") + number;
    return text + QStringLiteral(" (Windows error ") + number + QLatin1Char(')');
}

#ifdef _WIN32
QString lastWindowsError()
{
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the
    // address of the text the system allocates (freed with LocalFree).
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const QString message = n && buffer ? QString::fromWCharArray(buffer, int(n)) : QString();
    if (buffer)
        LocalFree(buffer);
    return describe(message, code);
}
#endif

} // namespace SystemErrorText
