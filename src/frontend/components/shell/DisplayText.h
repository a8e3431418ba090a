#pragma once

// Texts that come from the bus, from files or from the user, made safe to
// show: every control character (line breaks and tabs included) is removed.
// Widgets that show them also use Qt::PlainText, so no markup is rendered.

#include <QString>

namespace DisplayText {

QString plain(const QString& text);

} // namespace DisplayText
