// The embedder's input tensor and output handling, and the stored blob.
#include <gtest/gtest.h>

#include <cmath>

#include "core/faces/embedding.h"
#include "core/faces/face_error.h"
#include "core/faces/face_vec.h"

namespace vornelic::faces {
namespace {

TEST(EmbedderInput, NormalisesChannelPlanes) {
  util::RgbaImage face{112, 112, std::vector<std::uint8_t>(112 * 112 * 4, 0)};
  auto* p = face.pixels.data() + (3 * 112 + 5) * 4;
  p[0] = 255, p[1] = 0, p[2] = 128, p[3] = 7;
  const auto t = embedder_input(face);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u * 112 * 112);
  const std::size_t at = 3 * 112 + 5, plane = 112 * 112;
  EXPECT_EQ((*t)[at], 1.0f);
  EXPECT_EQ((*t)[plane + at], -1.0f);
  EXPECT_EQ((*t)[2 * plane + at], 0.5f / 127.5f);
  const auto wide = embedder_input(util::RgbaImage{113, 112, std::vector<std::uint8_t>(113 * 112 * 4)});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().display(), "invalid input: expected 112×112 got 113×112");
}

TEST(TakeEmbedding, FirstValuesNormalised) {
  std::vector<float> out(1024, 0.0f);
  out[0] = 3, out[1] = 4, out[600] = 100;  // past 512: ignored
  const auto e = take_embedding(out);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 512u);
  EXPECT_EQ((*e)[0], 0.6f);
  EXPECT_EQ((*e)[1], 0.8f);
  const auto zero = take_embedding(std::vector<float>(512, 0.0f));
  ASSERT_TRUE(zero);
  for (float v : *zero) ASSERT_EQ(v, 0.0f);
  std::vector<float> tiny(512, 0.0f);
  tiny[0] = 1e-8f;  // norm below f32 epsilon: left as it is
  EXPECT_EQ((*take_embedding(tiny))[0], 1e-8f);
  const auto few = take_embedding(std::vector<float>(511, 1.0f));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().display(), "inference error: expected ≥512 output values, got 511");
}

TEST(FaceVec, LittleEndianBlobRoundTrip) {
  std::vector<float> v(512, 0.0f);
  v[0] = 1.0f, v[1] = -2.5f, v[511] = 0.1f;
  const auto blob = face_vec::encode(v);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 2048u);
  const std::vector<std::uint8_t> head = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
  EXPECT_EQ(std::vector<std::uint8_t>(blob->begin(), blob->begin() + 8), head);
  EXPECT_EQ(std::vector<std::uint8_t>(blob->end() - 4, blob->end()), (std::vector<std::uint8_t>{0xcd, 0xcc, 0xcc, 0x3d}));
  EXPECT_EQ(*face_vec::decode(*blob), v);
}

TEST(FaceVec, RefusalsAndTheirTexts) {
  const auto short_vec = face_vec::encode(std::vector<float>(511, 0.0f));
  ASSERT_FALSE(short_vec);
  EXPECT_EQ(FaceError::vector(short_vec.error()).display(), "face_vec error: dimension mismatch: expected 512, got 511");
  EXPECT_EQ(face_vec::decode(std::vector<std::uint8_t>(2046)).error().display(),
            "corrupt embedding blob (2046 bytes is not a multiple of 4)");
  EXPECT_EQ(face_vec::decode(std::vector<std::uint8_t>(2044)).error().display(),
            "dimension mismatch: expected 512, got 511");
}

TEST(FaceError, DisplayTexts) {
  const auto id = *Uuid::parse("0b7e0d6c-52a1-4a4e-9d7e-1f1e6a7b2c3d");
  EXPECT_EQ(FaceError::image_decode(id, "no decoder").display(),
            "image decode failed for 0b7e0d6c-52a1-4a4e-9d7e-1f1e6a7b2c3d: no decoder");
  EXPECT_EQ(FaceError::alignment(id).display(),
            "alignment failed for asset 0b7e0d6c-52a1-4a4e-9d7e-1f1e6a7b2c3d (degenerate landmarks)");
  EXPECT_EQ(FaceError::detector(ModelError::inference("x")).display(), "detector error: inference error: x");
  EXPECT_EQ(FaceError::embedder(ModelError::invalid_input("y")).display(), "embedder error: invalid input: y");
  EXPECT_EQ(FaceError::stopped("a background job was dropped before it finished").display(),
            "face analysis stopped: a background job was dropped before it finished");
}

}  // namespace
}  // namespace vornelic::faces
