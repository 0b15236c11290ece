#include "audio/recorder.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"

namespace nelvo::audio::recorder {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/nelvo-rec-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::vector<int16_t> samples_of(const fs::path& p) {
  auto bytes = *base::read_file(p);
  std::vector<int16_t> out;
  for (size_t i = kHeaderBytes; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                             (static_cast<uint8_t>(bytes[i + 1]) << 8))));
  }
  return out;
}

TEST(AudioRecorder, TracksPlaceMixAndExtend) {
  TempDir dir;
  auto path = dir.path / "r.wav";
  auto rec = create(path);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(fs::file_size(path), 44u);
  ASSERT_TRUE(write_track(*rec, 0, std::vector<int16_t>(160, 1)));
  EXPECT_EQ(rec->start(0), 0u);
  auto bytes = *base::read_file(path);
  EXPECT_EQ(bytes.size(), 364u);
  EXPECT_EQ(u32_at(bytes, 40), 320u);
  EXPECT_EQ(u32_at(bytes, 4), 356u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 24), 16000u);

  ASSERT_TRUE(write_track(*rec, 1, std::vector<int16_t>(160, 2)));  // placed at the end: 160
  EXPECT_EQ(rec->start(1), 160u);
  EXPECT_EQ(rec->total(), 320u);
  ASSERT_TRUE(write_track(*rec, 0, std::vector<int16_t>(160, 5)));  // fully overlaps track 1
  EXPECT_EQ(rec->total(), 320u);
  auto s = samples_of(path);
  ASSERT_EQ(s.size(), 320u);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[160], 7);
  EXPECT_EQ(s[319], 7);
  // An empty write changes nothing, not even the header.
  auto before = *base::read_file(path);
  ASSERT_TRUE(write_track(*rec, 1, {}));
  EXPECT_EQ(*base::read_file(path), before);
}

TEST(AudioRecorder, PartialOverlapAndSaturation) {
  TempDir dir;
  auto path = dir.path / "r.wav";
  auto rec = create(path);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(write_track(*rec, 0, std::vector<int16_t>(300, 0)));  // track 0 cursor 300
  std::vector<int16_t> other(50, 0);
  other[0] = 30000;
  other[1] = -30000;
  other[2] = 100;
  ASSERT_TRUE(write_track(*rec, 1, other));  // placed at 300, total 350
  std::vector<int16_t> add(100, 0);
  add[0] = 10000;
  add[1] = -10000;
  add[2] = -300;
  add[99] = 42;
  ASSERT_TRUE(write_track(*rec, 0, add));  // 50 mixed (300..349), 50 appended (350..399)
  EXPECT_EQ(rec->total(), 400u);
  auto s = samples_of(path);
  ASSERT_EQ(s.size(), 400u);
  EXPECT_EQ(s[300], 32767);
  EXPECT_EQ(s[301], -32768);
  EXPECT_EQ(s[302], -200);
  EXPECT_EQ(s[399], 42);
}

TEST(AudioRecorder, ShortReadIsAnError) {
  TempDir dir;
  auto rec = create(dir.path / "r.wav");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(write_track(*rec, 0, std::vector<int16_t>(200, 1)));
  ASSERT_TRUE(write_track(*rec, 1, std::vector<int16_t>(100, 1)));  // placed at 200
  ASSERT_EQ(::ftruncate(rec->fd(), 44 + 2 * 220), 0);                // shortened by someone else
  EXPECT_FALSE(write_track(*rec, 0, std::vector<int16_t>(50, 1)));  // reads 200..249
  EXPECT_EQ(rec->cursor(0), 250u);                                   // moved before the I/O
  EXPECT_EQ(rec->total(), 300u);
}

TEST(AudioRecorder, GapIsZeroFilled) {
  TempDir dir;
  auto path = dir.path / "g.wav";
  auto rec = create(path);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(write_track(*rec, 1, std::vector<int16_t>(500, 1)));
  // Make the next write fail once: point the descriptor at /dev/full, then back.
  int saved = ::dup(rec->fd());
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, rec->fd());
  EXPECT_FALSE(write_track(*rec, 1, std::vector<int16_t>(100, 1)));
  ::dup2(saved, rec->fd());
  ::close(saved);
  ::close(full);
  ASSERT_TRUE(write_track(*rec, 1, std::vector<int16_t>(100, 4)));
  EXPECT_EQ(rec->total(), 700u);
  auto s = samples_of(path);
  ASSERT_EQ(s.size(), 700u);
  EXPECT_EQ(s[499], 1);
  EXPECT_EQ(s[500], 0);
  EXPECT_EQ(s[599], 0);
  EXPECT_EQ(s[600], 4);
}

TEST(AudioRecorder, ExistingFileIsNotTouchedAndSizesSaturate) {
  TempDir dir;
  auto path = dir.path / "taken.wav";
  { std::ofstream(path) << "keep"; }
  EXPECT_FALSE(create(path));
  EXPECT_EQ(*base::read_file(path), "keep");
  auto h = wav_header(0x90000000ull);
  uint32_t data = h[40] | (h[41] << 8) | (h[42] << 16) | (static_cast<uint32_t>(h[43]) << 24);
  uint32_t riff = h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<uint32_t>(h[7]) << 24);
  EXPECT_EQ(data, 0xFFFFFFFFu);
  EXPECT_EQ(riff, 0xFFFFFFFFu);
  auto h2 = wav_header(0x7FFFFFEEull);  // data fits, RIFF does not
  uint32_t riff2 = h2[4] | (h2[5] << 8) | (h2[6] << 16) | (static_cast<uint32_t>(h2[7]) << 24);
  EXPECT_EQ(riff2, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace nelvo::audio::recorder
