#pragma once

// The XL library's names of its status codes, as the Vector client reports
// them: the status negated, pending as -1.5 and success as -0.5.

#include <QString>

namespace vectorxl {

// The name of a negative result code; a null text when the table has none.
QString errorText(double code);

} // namespace vectorxl
