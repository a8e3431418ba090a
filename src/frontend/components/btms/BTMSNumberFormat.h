#pragma once

// Number texts of the BTMS schematic readouts. Rounding works on the exact
// value the double holds, an exact half going to the even neighbour
// (25.125 to 2 places is 25.12, 34.5 to a whole number 34, 645 to tens 640).

#include <QString>

namespace BTMSNumberFormat {

// The shortest decimal text that reads back as the same double, with at
// least one digit after the point ("25.0", "0.5833333333333334").
QString shortest(double value);

// `value` rounded to `places` decimal places (0 to 17), as the nearest double.
double roundPlaces(double value, int places);
// `value` rounded to a multiple of ten.
double roundTens(double value);

// Rounded to 2 places / 1 place / tens, written by `shortest`.
QString places2(double value);
QString places1(double value);
QString tens(double value);
// Rounded to a whole number, written as an integer ("1013", "0").
QString whole(double value);

} // namespace BTMSNumberFormat
