#pragma once

// Colour texts of the BTMS schematic: "#" followed by six hexadecimal digits.

#include <QString>

// "#" followed by each part as two lower-case hexadecimal digits. Parts are
// cut toward zero and limited to 0..255; a part that is not a number (NaN)
// is logged at ERROR and counts as 0.
QString to_rgb(double red, double green, double blue);

// For red, green and blue in turn: a + (b - a) x strength, cut toward zero
// and limited to 0..255, through `to_rgb`. Strength 0 gives `a`, 1 gives `b`.
// A colour that is not "#" plus six hexadecimal digits is logged at ERROR and
// gives "#000000".
QString mix_colors(const QString& a, const QString& b, double strength);
