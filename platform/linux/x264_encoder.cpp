#include "platform/linux/x264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <x264.h>
}

namespace platform {

namespace {

constexpr size_t kLengthFieldSize = 4;  // NAL units are handed over behind a 4-byte length
// The quantiser of a refinement: text on a still screen comes out sharp (about 50 dB).
constexpr int kRefinementQp = 16;
// How many times the bit rate a refinement is encoded at, so that the rate control's own
// quantiser for it is below the refinement's and its buffer holds it.
constexpr int kRefinementRateFactor = 16;
// A refinement is predicted from the picture before while less than one macroblock in this many
// has been coded at the rate control's quality since the picture was last sharp; otherwise it is
// a key frame.
constexpr size_t kMostCoarseForPredicted = 8;
// The least rate-control buffer a lowered bit rate keeps (kbit): room for a key frame of a
// screen full of detail at a quality that still shows its shapes.
constexpr int kLeastBufferKbits = 400;

class X264Encoder : public VideoEncoder {
public:
    X264Encoder(const VideoEncoderSettings& s, const std::string& preset)
        : width_(s.width),
          height_(s.height),
          fps_(s.fps),
          bitrate_(s.bitrate),
          openBitrate_(s.bitrate),
          keyframeInterval_(s.keyframeInterval) {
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
        // Timestamps in milliseconds, as the capture took the pictures. x264's variable frame rate
        // input would hold every picture back until the next one came (it reads a picture's
        // duration from the next timestamp), so the rate control is told the time between
        // pictures as a bit rate instead (followTime).
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000;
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
        openParams_ = p;
        encoder_ = x264_encoder_open(&p);
        if (!encoder_) throw EncoderError("The H.264 encoder could not be created for " + where + ".");
        x264_encoder_parameters(encoder_, &normalParams_);
        rateParams_ = normalParams_;
        vbvKbits_ = openVbvKbits_ = normalParams_.rc.i_vbv_buffer_size;
        // A picture stands for at most as many periods as refill the VBV buffer: a picture after
        // a long still spell finds the buffer full, not more (x264 would enlarge it for good).
        mostPeriods_ = std::max(static_cast<double>(rateParams_.rc.i_vbv_buffer_size) * s.fps /
                                    std::max(rateParams_.rc.i_vbv_max_bitrate, 1),
                                1.0);
        if (!readParameterSets()) {
            x264_encoder_close(encoder_);
            throw EncoderError("The H.264 encoder gave no parameter sets.");
        }
    }

    ~X264Encoder() override { x264_encoder_close(encoder_); }

    std::optional<EncodedSample> encode(const I420Frame& picture, int64_t pts, bool keyframe) override {
        if (picture.width != width_ || picture.height != height_) return std::nullopt;
        x264_picture_t in;
        x264_picture_init(&in);
        const bool marked = markUnchanged(picture);
        // A key frame is coded whole: x264 codes the macroblocks marked unchanged in one as
        // flat grey, and the phone would keep that grey until they change. So the interval's
        // key frames are placed here, where the marks are made.
        keyframe = keyframe || sinceKeyframe_ + 1 >= keyframeInterval_;
        if (marked && !keyframe) in.prop.mb_info = unchanged_.data();
        auto sample = encodePlanes(in, picture.data.data(), pts, keyframe, true);
        if (sample) sinceKeyframe_ = sample->isKeyframe ? 0 : sinceKeyframe_ + 1;
        // What this picture coded at the rate control's quality, for the refinement to sharpen.
        if (!marked || (sample && sample->isKeyframe))
            coarse_.assign(unchanged_.size(), 1);
        else
            for (size_t i = 0; i < coarse_.size(); ++i) coarse_[i] |= unchanged_[i] == 0;
        return sample;
    }

    std::optional<EncodedSample> refine(int64_t pts, bool keyframe) override {
        if (previous_.empty()) return std::nullopt;
        const auto coarse = static_cast<size_t>(std::count(coarse_.begin(), coarse_.end(), uint8_t{1}));
        if (coarse == 0 && !keyframe) return std::nullopt;  // sharp already
        std::optional<EncodedSample> sample;
        if (!keyframe && coarse * kMostCoarseForPredicted < coarse_.size()) {
            // Little has changed since the picture was last sharp (a cursor, a few letters
            // typed): only those macroblocks are coded again, at the refinement's quantiser,
            // predicted from the picture before; so few bits fit the rate control's plan.
            for (size_t i = 0; i < coarse_.size(); ++i)
                unchanged_[i] = coarse_[i] ? uint8_t{0} : uint8_t{X264_MBINFO_CONSTANT};
            x264_picture_t in;
            x264_picture_init(&in);
            in.prop.mb_info = unchanged_.data();
            in.i_qpplus1 = kRefinementQp + 1;
            sample = encodePlanes(in, previous_.data(), pts, false, false);
        } else {
            sample = refineAsKeyframe(pts);
        }
        if (sample) {
            std::fill(coarse_.begin(), coarse_.end(), uint8_t{0});
            sinceKeyframe_ = sample->isKeyframe ? 0 : sinceKeyframe_ + 1;
        }
        return sample;
    }

    void setBitrate(int bitsPerSecond) override {
        bitsPerSecond = std::max(bitsPerSecond, 1000);
        if (bitsPerSecond == bitrate_) return;
        // The buffer keeps the time it holds, but never so little that a key frame of a busy
        // screen must come out as a grey blur.
        const int scaled = static_cast<int>(std::lround(static_cast<double>(openVbvKbits_) * bitsPerSecond / openBitrate_));
        vbvKbits_ = std::max({scaled, std::min(openVbvKbits_, kLeastBufferKbits), 1});
        bitrate_ = bitsPerSecond;
        periods_ = 0;  // the next picture tells the rate control
    }

private:
    // The rate control cannot be told to spend more on one picture: the VBV model learns of the
    // time a picture stood only after the next one, and a forced quantiser is pulled back to the
    // rate control's own wherever the picture outgrows its plan. So a refinement of much of the
    // picture is the first picture, a key frame, of a fresh encoder asked for many times the bit
    // rate, whose buffer holds all of it and which takes the intra predictions and quantisation
    // that suit text; the next picture goes back to the usual settings. Coded afresh, the
    // picture costs less than a forced quantiser on the motion's coarse one would, and a key
    // frame repairs a stream the phone lost part of.
    std::optional<EncodedSample> refineAsKeyframe(int64_t pts) {
        x264_param_t p = openParams_;
        p.i_level_idc = normalParams_.i_level_idc;  // the same parameter sets
        p.rc.i_bitrate = bitrate_ / 1000 * kRefinementRateFactor;
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
        p.rc.i_vbv_buffer_size = vbvKbits_ * kRefinementRateFactor;
        p.rc.f_vbv_buffer_init = 1.0;
        p.analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
        p.analyse.i_trellis = 1;
        x264_t* fresh = x264_encoder_open(&p);
        if (!fresh) return std::nullopt;
        x264_encoder_close(encoder_);
        encoder_ = fresh;
        readParameterSets();
        rateParams_ = normalParams_;
        periods_ = 0;  // the next picture reconfigures the encoder
        x264_picture_t in;
        x264_picture_init(&in);
        in.i_qpplus1 = kRefinementQp + 1;
        return encodePlanes(in, previous_.data(), pts, true, false);
    }

    // Takes the sequence and picture parameter sets of the encoder; false when it gives none.
    bool readParameterSets() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) return false;
        parameterSets_.clear();
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
            const uint8_t* start = nals[i].p_payload + kLengthFieldSize;
            const uint8_t* end = nals[i].p_payload + nals[i].i_payload;
            parameterSets_.emplace_back(start, end);
        }
        return true;
    }

    // Encodes the I420 picture at `planes` as `in` says, with its timestamp and, for a key
    // frame, the type; with the bit rate following the time since the picture before when
    // `followRate`.
    std::optional<EncodedSample> encodePlanes(x264_picture_t& in, const uint8_t* planes, int64_t pts,
                                              bool keyframe, bool followRate) {
        const size_t lumaSize = static_cast<size_t>(width_) * height_;
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<uint8_t*>(planes);
        in.img.plane[1] = const_cast<uint8_t*>(planes + lumaSize);
        in.img.plane[2] = const_cast<uint8_t*>(planes + lumaSize + lumaSize / 4);
        in.img.i_stride[0] = width_;
        in.img.i_stride[1] = width_ / 2;
        in.img.i_stride[2] = width_ / 2;
        if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
        in.i_pts = pts;
        if (keyframe) in.i_type = X264_TYPE_IDR;
        if (followRate) followTime(in, pts);
        lastPts_ = pts;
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

    // At a constant frame rate x264 takes every picture as 1/fps long whatever its timestamp says,
    // and so spends bitrate / fps on it and refills the VBV buffer by as much: a screen that changes
    // at 30 Hz in a 60 fps stream would get half the bit rate. The rate control is told the bit
    // rate times the periods since the picture before (at least one, at most mostPeriods_), so
    // that its per-picture budget and refill follow the time that passed.
    void followTime(x264_picture_t& in, int64_t pts) {
        double periods = 1;
        if (lastPts_) periods = static_cast<double>(pts - *lastPts_) * fps_ / 1000.0;
        // In quarter periods, so that a steady rate of changes keeps one setting.
        periods = std::clamp(std::round(periods * 4) / 4, 1.0, mostPeriods_);
        if (periods == periods_) return;
        periods_ = periods;
        const int kbits = static_cast<int>(std::lround(bitrate_ / 1000.0 * periods));
        rateParams_.rc.i_bitrate = kbits;
        rateParams_.rc.i_vbv_max_bitrate = kbits;
        rateParams_.rc.i_vbv_buffer_size = vbvKbits_;
        in.param = &rateParams_;
    }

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

    int width_, height_, fps_, bitrate_;
    int openBitrate_;                 // the bit rate asked for at creation
    int openVbvKbits_ = 0;            // and its rate-control buffer
    int keyframeInterval_;
    int sinceKeyframe_ = 0;           // pictures encoded since the last key frame
    x264_t* encoder_ = nullptr;
    x264_param_t openParams_{};        // what the encoder was opened with
    x264_param_t normalParams_{};      // what it made of them
    x264_param_t rateParams_{};       // the encoder's parameters, with the bit rate last told
    double periods_ = 1;              // the periods of 1/fps the bit rate was last told for
    int vbvKbits_ = 0;                // the rate-control buffer at the bit rate asked for now
    double mostPeriods_ = 1;
    std::optional<int64_t> lastPts_;  // the timestamp of the picture encoded last
    std::vector<std::vector<uint8_t>> parameterSets_;
    std::vector<uint8_t> previous_;   // the picture encoded last
    uint64_t previousPicture_ = 0;    // its number as the capture gave it; 0 when unknown
    std::vector<uint8_t> compared_;   // per macroblock: compared this time (hinted pictures)
    std::vector<uint8_t> unchanged_;  // per macroblock: X264_MBINFO_CONSTANT or 0
    std::vector<uint8_t> coarse_;     // per macroblock: coded since the last refinement
};

}  // namespace

X264EncoderFactory::X264EncoderFactory(std::string preset) : preset_(std::move(preset)) {}

std::unique_ptr<VideoEncoder> X264EncoderFactory::create(const VideoEncoderSettings& settings) {
    return std::make_unique<X264Encoder>(settings, preset_);
}

}  // namespace platform
