#include "platform/linux/x264_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <x264.h>
}

namespace platform {

namespace {

constexpr size_t kLengthFieldSize = 4;  // NAL units are handed over behind a 4-byte length

class X264Encoder : public VideoEncoder {
public:
    X264Encoder(const VideoEncoderSettings& s, const std::string& preset)
        : width_(s.width), height_(s.height) {
        std::string where = std::to_string(s.width) + "x" + std::to_string(s.height) + " at " +
                            std::to_string(s.fps) + " fps";
        if (s.width < 2 || s.height < 2 || s.width % 2 || s.height % 2 || s.fps < 1 || s.bitrate < 1000 ||
            s.keyframeInterval < 1)
            throw EncoderError("The H.264 encoder cannot take the settings " + where + ".");
        x264_param_t p;
        if (x264_param_default_preset(&p, preset.c_str(), "zerolatency") < 0)
            throw EncoderError("Unknown x264 preset \"" + preset + "\".");
        p.i_log_level = X264_LOG_ERROR;
        p.i_width = s.width;
        p.i_height = s.height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = static_cast<uint32_t>(s.fps);
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = static_cast<uint32_t>(s.fps);
        p.b_vfr_input = 0;
        p.vui.b_fullrange = 0;
        p.vui.i_colmatrix = 6;  // BT.601 (smpte170m), as the capture converts
        p.vui.i_colorprim = 6;
        p.vui.i_transfer = 6;
        // Slices in parallel keep one picture in, one out; frame threads would hold pictures back.
        p.i_threads = s.threads > 0 ? s.threads : 1;
        p.b_sliced_threads = 1;
        p.i_bframe = 0;
        p.i_keyint_max = s.keyframeInterval;
        p.i_keyint_min = s.keyframeInterval;
        p.i_scenecut_threshold = 0;  // key frames only from the interval
        p.b_intra_refresh = 0;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = s.bitrate / 1000;
        p.rc.i_vbv_max_bitrate = s.bitrate / 1000;
        p.rc.i_vbv_buffer_size = (s.vbvBufferBits > 0 ? s.vbvBufferBits : s.bitrate / 2) / 1000;
        p.rc.i_lookahead = 0;
        p.rc.b_mb_tree = 0;
        // The parameter sets travel beside each key frame, not inside it.
        p.b_repeat_headers = 0;
        p.b_annexb = 0;
        if (x264_param_apply_profile(&p, "high") < 0)
            throw EncoderError("The H.264 encoder cannot use the High profile.");
        // The fastest presets turn the 8x8 transform off, which would fall back to a lower profile.
        p.analyse.b_transform_8x8 = 1;
        // Macroblocks the picture before already had are marked, and x264 skips them without
        // analysis: a screen is mostly still between two pictures.
        p.analyse.b_mb_info = 1;
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) throw EncoderError("The H.264 encoder could not be created for " + where + ".");
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) {
            x264_encoder_close(encoder_);
            throw EncoderError("The H.264 encoder gave no parameter sets.");
        }
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
            const uint8_t* start = nals[i].p_payload + kLengthFieldSize;
            const uint8_t* end = nals[i].p_payload + nals[i].i_payload;
            parameterSets_.emplace_back(start, end);
        }
    }

    ~X264Encoder() override { x264_encoder_close(encoder_); }

    std::optional<EncodedSample> encode(const I420Frame& picture, int64_t pts) override {
        if (picture.width != width_ || picture.height != height_) return std::nullopt;
        x264_picture_t in;
        x264_picture_init(&in);
        if (markUnchanged(picture)) in.prop.mb_info = unchanged_.data();
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<uint8_t*>(picture.y());
        in.img.plane[1] = const_cast<uint8_t*>(picture.u());
        in.img.plane[2] = const_cast<uint8_t*>(picture.v());
        in.img.i_stride[0] = picture.strideY();
        in.img.i_stride[1] = picture.strideUV();
        in.img.i_stride[2] = picture.strideUV();
        in.i_pts = pts;
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        if (size <= 0 || count <= 0) return std::nullopt;
        EncodedSample sample;
        // With b_annexb off, the NAL units lie back to back, each behind its 4-byte length.
        sample.data.assign(nals[0].p_payload, nals[0].p_payload + size);
        sample.isKeyframe = out.b_keyframe != 0;
        if (sample.isKeyframe) sample.parameterSets = parameterSets_;
        return sample;
    }

private:
    // Marks in unchanged_ the macroblocks whose pixels equal the picture encoded before, and
    // keeps this picture for the next comparison; false for the first picture. When the picture
    // says where it differs from the one encoded before, only those macroblocks are compared and
    // copied: on a screen where little changes, comparing the whole picture would cost more than
    // encoding what changed.
    bool markUnchanged(const I420Frame& picture) {
        const int columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
        const bool first = previous_.size() != picture.data.size();
        const bool hinted = !first && previousPicture_ != 0 && picture.changedSince == previousPicture_;
        previousPicture_ = picture.picture;
        if (first) {
            previous_ = picture.data;
            unchanged_.assign(static_cast<size_t>(columns) * rows, 0);
            return false;
        }
        std::fill(unchanged_.begin(), unchanged_.end(), uint8_t{X264_MBINFO_CONSTANT});
        if (hinted) {
            // The macroblocks the changed rectangles touch; the others are unchanged as they are.
            compared_.assign(unchanged_.size(), 0);
            for (const PixelRect& r : picture.changed) {
                if (r.empty()) continue;
                const int x0 = std::clamp(r.x / 16, 0, columns), y0 = std::clamp(r.y / 16, 0, rows);
                const int x1 = std::clamp((r.x + r.width + 15) / 16, x0, columns);
                const int y1 = std::clamp((r.y + r.height + 15) / 16, y0, rows);
                for (int y = y0; y < y1; ++y)
                    std::fill_n(compared_.data() + static_cast<size_t>(y) * columns + x0, x1 - x0, uint8_t{1});
            }
        }
        // One plane's lines, in runs of macroblocks to compare: a run's part of a line that
        // differs is copied and clears the flag of each macroblock whose part of it differs. Once
        // a run has no flag left in its row, its lines are only copied.
        auto compare = [&](size_t offset, int stride, int lines, int blockSize) {
            for (int row = 0; row * blockSize < lines; ++row) {
                uint8_t* flags = unchanged_.data() + static_cast<size_t>(row) * columns;
                const uint8_t* chosen = hinted ? compared_.data() + static_cast<size_t>(row) * columns : nullptr;
                for (int c0 = 0; c0 < columns;) {
                    if (chosen && !chosen[c0]) {
                        ++c0;
                        continue;
                    }
                    int c1 = c0 + 1;
                    while (c1 < columns && (!chosen || chosen[c1])) ++c1;
                    const int x0 = c0 * blockSize, x1 = std::min(c1 * blockSize, stride);
                    int left = static_cast<int>(std::count(flags + c0, flags + c1, uint8_t{X264_MBINFO_CONSTANT}));
                    const int end = std::min((row + 1) * blockSize, lines);
                    for (int line = row * blockSize; line < end; ++line) {
                        const size_t start = offset + static_cast<size_t>(line) * stride;
                        const uint8_t* now = picture.data.data() + start;
                        uint8_t* before = previous_.data() + start;
                        if (left > 0) {
                            if (std::memcmp(now + x0, before + x0, static_cast<size_t>(x1 - x0)) == 0) continue;
                            for (int column = c0; column < c1; ++column) {
                                const int x = column * blockSize, n = std::min(blockSize, stride - x);
                                if (flags[column] && std::memcmp(now + x, before + x, n) != 0) {
                                    flags[column] = 0;
                                    --left;
                                }
                            }
                        }
                        std::memcpy(before + x0, now + x0, static_cast<size_t>(x1 - x0));
                    }
                    c0 = c1;
                }
            }
        };
        compare(0, width_, height_, 16);
        const size_t lumaSize = static_cast<size_t>(width_) * height_;
        const size_t chromaSize = lumaSize / 4;
        compare(lumaSize, width_ / 2, height_ / 2, 8);
        compare(lumaSize + chromaSize, width_ / 2, height_ / 2, 8);
        return true;
    }

    int width_, height_;
    x264_t* encoder_ = nullptr;
    std::vector<std::vector<uint8_t>> parameterSets_;
    std::vector<uint8_t> previous_;   // the picture encoded last
    uint64_t previousPicture_ = 0;    // its number as the capture gave it; 0 when unknown
    std::vector<uint8_t> compared_;   // per macroblock: compared this time (hinted pictures)
    std::vector<uint8_t> unchanged_;  // per macroblock: X264_MBINFO_CONSTANT or 0
};

}  // namespace

X264EncoderFactory::X264EncoderFactory(std::string preset) : preset_(std::move(preset)) {}

std::unique_ptr<VideoEncoder> X264EncoderFactory::create(const VideoEncoderSettings& settings) {
    return std::make_unique<X264Encoder>(settings, preset_);
}

}  // namespace platform
