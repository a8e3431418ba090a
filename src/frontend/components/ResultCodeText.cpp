#include "ResultCodeText.h"

QString translateResultCode(const QVariant& code)
{
    // Wired to the CAN client with:
    //     return TarvikClient().translateErrorCode(code.toDouble());
    return QString::number(code.toDouble());
}
