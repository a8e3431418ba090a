#include "shell/DisplayText.h"

namespace DisplayText {

QString plain(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // C0 controls, DEL and C1 controls.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            continue;
        // Line and paragraph separators and the bidirectional overrides
        // would change how the rest of a label reads.
        if (u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            continue;
        out.append(c);
    }
    return out;
}

} // namespace DisplayText
