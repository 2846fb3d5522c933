// Sample types, channel mapping, rate conversion and the capture chain.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/src/link/media/audio/convert.hpp"

namespace convert_test {

using namespace velorn::app::link::media::audio;

TEST(LinkAudioConvert, ChannelMappingTable) {
    struct Case {
        const char* name;
        std::vector<float> in;
        unsigned from;
        unsigned to;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"six to stereo keeps the front pair", {1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},
        {"six to mono averages", {1, 2, 3, 4, 5, 9}, 6, 1, {4}},
        {"stereo to six pads with zeros", {1, 2}, 2, 6, {1, 2, 0, 0, 0, 0}},
        {"mono to stereo duplicates", {0.5f, -0.25f}, 1, 2, {0.5f, 0.5f, -0.25f, -0.25f}},
        {"mono to six repeats", {0.5f}, 1, 6, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"stereo to mono", {1, 0, 0.5f, 0.5f}, 2, 1, {0.5f, 0.5f}},
        {"five samples of stereo are two frames", {1, 2, 3, 4, 5}, 2, 2, {1, 2, 3, 4}},
        {"three to four", {1, 2, 3}, 3, 4, {1, 2, 3, 0}},
        {"from zero", {1, 2}, 0, 2, {}},
        {"to zero", {1, 2}, 2, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> out = {42.0f};
        samples_remap_channels(c.in, c.from, c.to, out);
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(LinkAudioConvert, SampleTypesToFloat) {
    EXPECT_EQ(sample_to_float(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(sample_to_float(std::int16_t{16384}), 0.5f);
    EXPECT_EQ(sample_to_float(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(sample_to_float(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(sample_to_float(std::int32_t{-2147483647 - 1}), -1.0f);
    EXPECT_EQ(sample_to_float(std::int32_t{1 << 30}), 0.5f);
    EXPECT_EQ(sample_to_float(0.25f), 0.25f);
}

TEST(LinkAudioConvert, EqualRatesPassThrough) {
    for (unsigned ch : {1u, 2u, 6u}) {
        RateConverter rc(ch, 48000, 48000);
        std::vector<float> in(ch * 7 + 1, 0.3f), out;
        convert_samples(rc, in, out);
        EXPECT_EQ(out, in);
    }
}

// The converter carries its fractional position: 44.1 kHz blocks of 441 frames give 480 frames each
// on average, the first exactly 480 and starting at the zero previous frame.
TEST(LinkAudioConvert, ResamplerCarriesPositionAcrossBlocks) {
    RateConverter rc(2, 44100, 48000);
    std::vector<float> block(2 * 441);
    for (std::size_t f = 0; f < 441; ++f) block[2 * f] = block[2 * f + 1] = 1.0f;
    std::vector<float> out;
    convert_samples(rc, block, out);
    // 480 steps of the rounded step 0.91875 stop just short of 441, so the first block can carry one
    // more frame; the average stays exact.
    ASSERT_TRUE(out.size() == 2u * 480 || out.size() == 2u * 481) << out.size();
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[2], 0.91875f);
    EXPECT_EQ(out[4], 1.0f);
    std::size_t total = out.size() / 2;
    for (int i = 1; i < 100; ++i) {
        out.clear();
        convert_samples(rc, block, out);
        const std::size_t n = out.size() / 2;
        EXPECT_TRUE(n == 480 || n == 481 || n == 479) << i;
        total += n;
    }
    EXPECT_NEAR(static_cast<double>(total), 48000.0, 1.0);
    // A ramp continues across a block boundary without a jump: the first output of block two lies
    // between the last input of block one and the first of block two.
    RateConverter r2(1, 3, 4);
    std::vector<float> a = {0, 1, 2}, b = {3, 4, 5}, o;
    convert_samples(r2, a, o);
    convert_samples(r2, b, o);
    const std::vector<float> want = {0, 0, 0.5f, 1.25f, 2, 2.75f, 3.5f, 4.25f};
    EXPECT_EQ(o, want);
    // Less than one frame: nothing at all.
    std::vector<float> none;
    RateConverter r3(2, 44100, 48000);
    convert_samples(r3, std::vector<float>{1.0f}, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(r3.position, 0.0);
}

TEST(LinkAudioConvert, CaptureChainCutsFramesAndKeepsTimeOnDrops) {
    auto q = std::make_shared<FrameQueue>(3);
    CaptureChain chain(2, 44100, 2, q);
    std::vector<std::int16_t> block(2 * 441, 8192);
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < 10; ++i) {
        capture_on_data(chain, std::span<const std::int16_t>(block));
        while (auto f = q->recv_for(std::chrono::milliseconds(0))) {
            EXPECT_EQ(f->samples.size(), 960u);
            EXPECT_EQ(f->channels, 2);
            stamps.push_back(f->ts_us);
        }
        if (i == 4) {
            // Fill the queue so that the next frames are dropped.
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(q->try_send(AudioFrame{}));
            capture_on_data(chain, std::span<const std::int16_t>(block));
            while (q->recv_for(std::chrono::milliseconds(0))) {
            }
        }
    }
    ASSERT_GE(stamps.size(), 9u);
    EXPECT_EQ(stamps[0], 0u);
    int skipped = 0;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        const auto step = stamps[i] - stamps[i - 1];
        EXPECT_TRUE(step == 10000 || step == 20000) << i;
        skipped += step == 20000;
    }
    EXPECT_EQ(skipped, 1);  // the dropped frame keeps its place in time
    EXPECT_EQ(chain.clock_us, 10000u * (stamps.size() + 1));
    // Six-channel floats to mono: the mean of each frame.
    auto mq = std::make_shared<FrameQueue>(8);
    CaptureChain mono(6, 48000, 1, mq);
    std::vector<float> six(6 * 480, 0.6f);
    capture_on_data(mono, std::span<const float>(six));
    auto f = mq->recv_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->samples.size(), 480u);
    EXPECT_FLOAT_EQ(f->samples[100], 0.6f);
    // A closed queue drops everything; the clock still runs.
    mq->close();
    capture_on_data(mono, std::span<const float>(six));
    EXPECT_EQ(mono.clock_us, 20000u);
}

// Whatever the block size a source hands over, and however many blocks come back to back, every
// sample reaches a worker that drains the queue after each burst, in order and on a clock without gaps;
// a worker that stalls costs memory for no more than 10 s of sound (or two of a longer block).
TEST(LinkAudioConvert, CaptureChainKeepsEverySampleOfAnyBurst) {
    struct Case {
        const char* what;
        std::size_t block;  // device frames per block, 48 kHz mono
        int blocks;
        int burst;  // blocks back to back before the worker drains
    };
    const Case cases[] = {
        {"a tenth of a frame", 48, 40, 1},
        {"20 ms", 960, 20, 1},
        {"an uneven 333 samples", 333, 30, 1},
        {"2 s at once", 96'000, 3, 1},
        {"2 s as pieces of 16384", 16'384, 18, 6},
        {"10 s at once", 480'000, 1, 1},
        {"20 s at once", 960'000, 1, 1},
    };
    for (const auto& c : cases) {
        auto q = std::make_shared<FrameQueue>(32);
        CaptureChain chain(1, 48000, 1, q);
        std::vector<float> heard;
        std::vector<std::uint64_t> stamps;
        std::size_t n = 0;
        for (int b = 0; b < c.blocks; ++b) {
            std::vector<float> block(c.block);
            for (auto& x : block) x = static_cast<float>(n++ % 1000) / 1000.0f;
            capture_on_data(chain, std::span<const float>(block));
            if ((b + 1) % c.burst != 0) continue;
            while (auto f = q->recv_for(std::chrono::milliseconds(0))) {
                heard.insert(heard.end(), f->samples.begin(), f->samples.end());
                stamps.push_back(f->ts_us);
            }
        }
        ASSERT_EQ(heard.size(), n / 480 * 480) << c.what;
        for (std::size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], static_cast<float>(i % 1000) / 1000.0f) << c.what << " at " << i;
        for (std::size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], 10'000u * i) << c.what;
    }

    // Nobody drains: the queue holds 10 s at most; the frames beyond are dropped and the clock goes on.
    auto q = std::make_shared<FrameQueue>(32);
    CaptureChain chain(1, 48000, 1, q);
    const std::vector<float> block(96'000, 0.25f);
    for (int b = 0; b < 8; ++b) capture_on_data(chain, std::span<const float>(block));
    EXPECT_EQ(q->size(), std::size_t{k_capture_burst_frames});
    EXPECT_EQ(q->capacity(), std::size_t{k_capture_burst_frames});
    EXPECT_EQ(chain.clock_us, 16'000'000u);
}

// Several items offered at once: taken in order up to the capacity, the rest dropped, none once closed.
TEST(LinkAudioConvert, QueueTakesSeveralItemsInOneOffer) {
    BoundedQueue<int> q(5);
    std::vector<int> first = {1, 2, 3};
    EXPECT_EQ(q.try_send_all(first.begin(), first.end()), 3u);
    std::vector<int> second = {4, 5, 6, 7};
    EXPECT_EQ(q.try_send_all(second.begin(), second.end()), 2u);
    std::vector<int> none;
    EXPECT_EQ(q.try_send_all(none.begin(), none.end()), 0u);
    std::vector<int> got;
    while (auto v = q.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    q.close();
    EXPECT_EQ(q.try_send_all(first.begin(), first.end()), 0u);
    EXPECT_EQ(q.size(), 0u);
}

// A worker watching the queue while blocks of any size come: each block that completes frames hands
// all of them over at once (as many as the block completed, no fewer and no more, even past the queue's
// first capacity), and over the run the worker hears every sample in order on a clock without gaps.
TEST(LinkAudioConvert, CaptureChainHandsEachBlocksFramesOverTogether) {
    struct Case {
        const char* what;
        std::size_t block;  // device frames per block, 48 kHz mono
        int blocks;
    };
    const Case cases[] = {
        {"a tenth of a frame", 48, 60},
        {"one frame", 480, 40},
        {"an uneven 333 samples", 333, 60},
        {"40 ms", 1920, 40},
        {"an uneven 1500 samples", 1500, 40},
        {"2 s, past the queue's 32", 96'000, 3},
    };
    for (const auto& c : cases) {
        auto q = std::make_shared<FrameQueue>(32);
        CaptureChain chain(1, 48000, 1, q);
        std::atomic<std::size_t> waits{0};  // the worker's takings so far, stored before it looks again
        std::vector<std::size_t> found;     // frames the worker found each time it found any
        std::vector<float> heard;
        std::vector<std::uint64_t> stamps;
        // The worker looks without pause, so a block offered frame by frame would be caught half-way.
        std::thread worker([&] {
            for (;;) {
                waits.store(found.size());
                auto f = q->try_recv();
                if (!f) {
                    if (q->closed()) return;
                    std::this_thread::yield();
                    continue;
                }
                std::size_t n = 0;
                for (; f; f = q->try_recv(), ++n) {
                    heard.insert(heard.end(), f->samples.begin(), f->samples.end());
                    stamps.push_back(f->ts_us);
                }
                found.push_back(n);
            }
        });
        std::vector<std::size_t> completed;  // frames each block completed, for the blocks that did
        std::size_t n = 0;
        for (int b = 0; b < c.blocks; ++b) {
            const std::size_t before = n / 480;
            std::vector<float> block(c.block);
            for (auto& x : block) x = static_cast<float>(n++ % 1000) / 1000.0f;
            const std::size_t frames = n / 480 - before;
            // A block comes only once the worker has taken the last one's frames and looks again.
            while (waits.load() < completed.size()) std::this_thread::yield();
            capture_on_data(chain, std::span<const float>(block));
            if (frames > 0) completed.push_back(frames);
        }
        while (waits.load() < completed.size()) std::this_thread::yield();
        q->close();
        worker.join();
        EXPECT_EQ(found, completed) << c.what;
        ASSERT_EQ(heard.size(), n / 480 * 480) << c.what;
        for (std::size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], static_cast<float>(i % 1000) / 1000.0f) << c.what << " at " << i;
        for (std::size_t i = 0; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], 10'000u * i) << c.what;
        EXPECT_EQ(chain.clock_us, 10'000u * (n / 480)) << c.what;
    }
}

}  // namespace convert_test
