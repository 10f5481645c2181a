// libFuzzer target for the frame decoder: any bytes either decode to a frame or throw
// CodecError; nothing else may escape, and a decoded frame that encodes again must decode to
// the same frame. Built and run by fuzz_frame_decoder.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "kit/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kit::FrameCodec codec;
    const kit::ByteView input(data, size);
    try {
        const kit::Frame frame = codec.decode(input);
        kit::Bytes again;
        try {
            again = codec.encode(frame);
        } catch (const kit::CodecError& error) {
            // A frame read without its optional tail is written with it, so a payload near the limit
            // may no longer fit; that is the only way encoding a decoded frame may fail.
            if (error.kind() != kit::CodecError::Kind::overlongLength) std::abort();
            return 0;
        }
        if (again.size() > kit::FrameCodec::maxFrameSize) std::abort();
        if (!(codec.decode(again) == frame)) std::abort();
    } catch (const kit::CodecError&) {
        // Refused input is the expected outcome for most bytes.
    } catch (...) {
        std::abort();
    }
    return 0;
}
