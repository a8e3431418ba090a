#pragma once

// CANlib's texts for its status codes, as the Kvaser client reports them
// (the client's -1.5 stands for CANlib's -1, a parameter error).

#include <QString>

namespace canlib {

// The text of a negative result code; a null text when the table has none.
QString errorText(double code);

} // namespace canlib
