// Trace lines: whatever the frame, its line has the fields an ASC reader
// splits on (time, channel, identifier, direction, "d", length, bytes), never
// more than eight data bytes, and the bytes read back as the frame's.

#include "AscTraceWriter.h"
#include "FuzzCheck.h"

#include <QList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    AscTraceWriter::Frame f;
    f.id = quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | data[3];
    f.extended = data[4] & 1;
    f.rx = data[4] & 2;
    const double relative = double(data[5]) * 37.123 - 100;
    f.data = QByteArray(reinterpret_cast<const char*>(data + 6), int(size - 6));
    const QByteArray line = AscTraceWriter::frameLine(relative, f);
    FUZZ_CHECK(line.endsWith('\n'));
    FUZZ_CHECK(line.count('\n') == 1);
    const QList<QByteArray> fields = line.simplified().split(' ');
    const int n = std::min(8, int(f.data.size()));
    FUZZ_CHECK(fields.size() == 6 + n);
    FUZZ_CHECK(fields[1] == "1");
    FUZZ_CHECK(fields[3] == (f.rx ? "Rx" : "Tx"));
    FUZZ_CHECK(fields[4] == "d");
    FUZZ_CHECK(fields[5].toInt() == n);
    bool ok = false;
    const quint32 id = (f.extended ? fields[2].chopped(1) : fields[2]).toUInt(&ok, 16);
    FUZZ_CHECK(ok && id == (f.id & (f.extended ? 0x1FFFFFFFu : 0x7FFu)));
    FUZZ_CHECK(fields[2].endsWith('x') == f.extended);
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(fields[6 + i].toUInt(&ok, 16) == quint8(f.data[i]) && ok);
    FUZZ_CHECK(fields[0].toDouble(&ok) >= 0 && ok);
    return 0;
}
