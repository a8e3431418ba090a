// UDS replies as the tools read them: frames (8 bytes each) through the
// ISO 15765-2 reassembly; a completed message has exactly the length its
// first frame announced, decodes or is refused with a reason, and every
// response code has a text.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "UdsFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IsoTp::Reassembler r;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const QByteArray frame(reinterpret_cast<const char*>(data + at), 8);
        const auto result = r.onFrame(frame);
        if (result == IsoTp::Reassembler::Result::Complete) {
            FUZZ_CHECK(r.payload().size() == r.expectedLength());
            QString why;
            if (!UdsReply::decode(r.payload(), &why))
                FUZZ_CHECK(!why.isEmpty());
            r.clear();
        }
        if (IsoTp::frameType(frame) == IsoTp::FrameType::Single) {
            QString why;
            if (const auto payload = IsoTp::singleFramePayload(frame, &why)) {
                FUZZ_CHECK(payload->size() == (quint8(frame[0]) & 0x0F));
                UdsReply::decode(*payload, &why);
            }
        }
        if (IsoTp::frameType(frame) == IsoTp::FrameType::FlowControl) {
            if (const auto fc = IsoTp::parseFlowControl(frame))
                FUZZ_CHECK(fc->separation <= std::chrono::milliseconds(127));
        }
    }
    if (size > 0)
        FUZZ_CHECK(!responseCodeText(data[0]).isEmpty());
    return 0;
}
