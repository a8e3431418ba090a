// The fan controller's RS-232 fault records: any 255 bytes give a row of
// 28 or 29 fields, and the file has its header and one line per record.
// Records are decoded each on its own, so three per input are enough to
// show that (more only make each input slower).

#include "FuzzCheck.h"
#include "rs232/FaultLogCsv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QVector<QByteArray> records;
    for (size_t at = 0; at + FaultLogCsv::RECORD_SIZE <= size && records.size() < 3;
         at += FaultLogCsv::RECORD_SIZE)
        records << QByteArray(reinterpret_cast<const char*>(data + at), FaultLogCsv::RECORD_SIZE);
    if (records.isEmpty())
        return 0;
    for (const QByteArray& r : records) {
        const QStringList fields = FaultLogCsv::row(r);
        FUZZ_CHECK(fields.size() == 28 || fields.size() == 29);
    }
    const QByteArray file = FaultLogCsv::fileContents(records);
    FUZZ_CHECK(file.count('\n') == records.size() + 1);
    return 0;
}
