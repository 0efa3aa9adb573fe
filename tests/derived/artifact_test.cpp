/*
 * Checks the CBOR form of derived artifacts from both directions. Sample artifacts are encoded and
 * their bytes compared with fixed hex or searched for key and value pairs, then decoded and
 * compared with the original. Many refusal cases take those same encodings, patch or cut a few
 * bytes and look for part of the decoder's message, so the values in the samples and the byte
 * patterns searched for must change together. The last tests build records at and past the limits
 * on lines, characters and distinct labels.
 */
#include "core/derived/artifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/util/cbor.h"

namespace vornelic::derived {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte of 0x80 or more gives a table index of 8 to 15; a
  // signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Spaces are dropped first, so CBOR heads and payloads can be written apart: "82 19 0fa0" gives
// the four bytes 82, 19, 0f, a0. An odd last digit is ignored, and a pair that does not start with
// a hex digit makes std::stoi throw.
std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The length head comes from the same writer the expected strings are compared against.
// GoldenBytes therefore spells out one whole record in plain hex, without this helper.
std::string t(std::string_view s) {  // a CBOR text item
  cbor::Writer w;
  w.text(s);
  return w.take();
}

// The parse result is dereferenced unchecked, so the literals must stay valid UUIDs. kPerson
// serves twice in the faces sample, as the first face's person and as the second face's id.
const Uuid kFace = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kPerson = *Uuid::parse("ffeeddcc-bbaa-9988-7766-554433221100");

// RefusesMalformedRecords finds these values by their encoded bytes: 0.5 as fb3fe0000000000000,
// 1.5f as fa3fc00000, 0.1 as fb3fb999999999999a. Changing a value here means changing the patterns
// there. The second face leaves out quality, person and embedding, so that the absent forms are
// encoded too.
DerivedArtifact sample(DerivedKind kind) {
  switch (kind) {
    case DerivedKind::faces:
      return {FacesArtifact{ArtifactOutcome::done,
                            {ArtifactFace{kFace, {0.1, 0.2, 0.3, 0.4}, 0.75, kPerson, true, {1.5f, -2.0f, 0.0f}},
                             ArtifactFace{kPerson, {1, 2, 3, 4}, std::nullopt, std::nullopt, false, {}}}}};
    case DerivedKind::ocr:
      return {OcrArtifact{ArtifactOutcome::done, 4000, 3000, {{"Hello", 0.5, "[0,0,1,0,1,1,0,1.5]"}}}};
    case DerivedKind::tags:
      return {TagsArtifact{ArtifactOutcome::processing_failed, {{"dog", 0.5}, {"beach", 0.25}}, "dog beach"}};
    case DerivedKind::media_types:
      return {MediaTypesArtifact{{ArtifactMediaType::selfie, ArtifactMediaType::screenshot}}};
  }
  return {};
}

TEST(DerivedArtifact, GoldenBytes) {
  // Reads as a map of one (a1) with the key MediaTypes, holding a map of one whose key media_types
  // has an array of two texts (82). The sizes add up to 1 + 11 + 1 + 12 + 1 + 7 + 11 = 44 bytes.
  EXPECT_EQ(hex(sample(DerivedKind::media_types).encode()),
            "a16a4d6564696154797065" "73a16b6d656469615f74797065738266" "73656c666965" "6a73637265656e73686f74");
  EXPECT_EQ(sample(DerivedKind::media_types).encode().size(), 44u);

  const std::string empty_faces = DerivedArtifact{FacesArtifact{ArtifactOutcome::decode_failed, {}}}.encode();
  EXPECT_EQ(empty_faces, unhex("a1") + t("Faces") + unhex("a2") + t("outcome") + t("decode_failed") + t("faces") +
                             unhex("80"));

  // The probability 0.5 must be written as a full double (fb), though a shorter float could hold
  // it exactly.
  const std::string tags = sample(DerivedKind::tags).encode();
  EXPECT_NE(tags.find(t("probability") + unhex("fb3fe0000000000000")), std::string::npos);

  // The source size is an array of two integers in their shortest form: 19 announces 16 bits,
  // 0x0fa0 is 4000 and 0x0bb8 is 3000.
  const std::string ocr = sample(DerivedKind::ocr).encode();
  EXPECT_NE(ocr.find(t("source") + unhex("82 19 0fa0 19 0bb8")), std::string::npos);

  ArtifactFace big{kFace, {0, 0, 1, 1}, 0.5, kPerson, false, std::vector<float>(512, 0.25f)};
  const std::string one = DerivedArtifact{FacesArtifact{ArtifactOutcome::done, {big}}}.encode();
  const std::string none = DerivedArtifact{FacesArtifact{ArtifactOutcome::done, {}}}.encode();
  // The array head is one byte for no faces (80) and for one (81), so the difference is the entry
  // alone: map head 1, id 20, bbox 42, quality 17, person_id 27, assigned_by_user 18 and embedding
  // 2573, which is 10 for the key, 3 for the array head and 512 times 5 for the floats.
  EXPECT_EQ(one.size() - none.size(), 2698u);  // the face entry
  // An array of 512 needs a 16-bit count, 99 0200, and 0.25f is written as a single float,
  // fa3e800000.
  EXPECT_NE(one.find(t("embedding") + unhex("990200 fa3e800000")), std::string::npos);
  // 23 is the largest count that fits into the head byte itself: 0x80 + 23 = 0x97.
  big.embedding.resize(23);
  const std::string short_embedding = DerivedArtifact{FacesArtifact{ArtifactOutcome::done, {big}}}.encode();
  EXPECT_NE(short_embedding.find(t("embedding") + unhex("97")), std::string::npos);

  const std::string absent = sample(DerivedKind::faces).encode();
  // Absent optionals are written as null (f6) with their keys kept, so a face map has the same
  // number of pairs with or without them.
  EXPECT_NE(absent.find(t("quality") + unhex("f6") + t("person_id") + unhex("f6")), std::string::npos);
}

TEST(DerivedArtifact, RoundTripsEveryKindAndRefusesOtherKinds) {
  for (DerivedKind kind : kAllDerivedKinds) {
    const DerivedArtifact a = sample(kind);
    auto back = DerivedArtifact::decode(kind, a.encode());
    ASSERT_TRUE(back.has_value()) << as_str(kind) << ": " << back.error().display();
    EXPECT_EQ(*back, a);
    // The outer key of a record names its kind. Decoding it as another kind must fail, and the
    // message must give the kind asked for first and the kind found second.
    for (DerivedKind other : kAllDerivedKinds) {
      if (other == kind) continue;
      auto wrong = DerivedArtifact::decode(other, a.encode());
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error().display(), "not a readable " + std::string(variant_name(other)) +
                                             " artifact: it holds " + std::string(variant_name(kind)));
    }
  }
}

TEST(DerivedArtifact, ReaderSkipsUnknownKeysAndTakesMissingOptionals) {
  // A face map written by a newer writer: keys reordered, an unknown key holding
  // a nested map, quality and person absent.
  std::string face = unhex("a5") + t("embedding") + unhex("81 fa3f800000") + t("future") +
                     unhex("a1") + t("x") + unhex("82 01 f6") + t("bbox") + unhex("84") +
                     unhex("fb3ff0000000000000 fb3ff0000000000000 fb3ff0000000000000 fb3ff0000000000000") +
                     t("assigned_by_user") + unhex("f4") + t("id") + unhex("50") +
                     std::string(reinterpret_cast<const char*>(kFace.bytes.data()), 16);
  std::string rec = unhex("a1") + t("Faces") + unhex("a3") + t("faces") + unhex("81") + face + t("extra") +
                    unhex("9f ff");
  // Indefinite items are not read, even when skipped: the record fails.
  EXPECT_FALSE(DerivedArtifact::decode(DerivedKind::faces, rec).has_value());

  // The unknown key now holds a tagged item: c1 is tag 1 and wraps the integer 01, so skipping the
  // value must step over both bytes to land on the outcome key.
  rec = unhex("a1") + t("Faces") + unhex("a3") + t("faces") + unhex("81") + face + t("extra") + unhex("c1 01") +
        t("outcome") + t("done");
  auto a = DerivedArtifact::decode(DerivedKind::faces, rec);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  const auto& f = std::get<FacesArtifact>(a->value).faces.at(0);
  EXPECT_EQ(f.id, kFace);
  EXPECT_FALSE(f.quality.has_value());
  EXPECT_FALSE(f.person_id.has_value());
  EXPECT_EQ(f.bbox, (std::array<double, 4>{1, 1, 1, 1}));
  // Found although embedding is the first key of the face map and id the last, so fields are
  // matched by key and not by position.
  EXPECT_EQ(f.embedding, std::vector<float>{1.0f});
}

TEST(DerivedArtifact, RefusesMalformedRecords) {
  const std::string good_tags = sample(DerivedKind::tags).encode();
  const std::string good_faces = sample(DerivedKind::faces).encode();
  const std::string good_ocr = sample(DerivedKind::ocr).encode();
  // The head 0x50 is a byte string of 16 bytes. The id cases change this head together with the
  // payload, 4f with 15 bytes and 51 with 17, so that the rest of the record still lines up and
  // the length of the id is the fault met.
  const std::string id_bytes = unhex("50") + std::string(reinterpret_cast<const char*>(kFace.bytes.data()), 16);
  // Changes the first match only, so in the tags record the pattern for 0.5 hits the tag dog. If
  // the pattern is gone from the sample, the expectation reports it in hex and
  // std::string::replace then throws std::out_of_range, so a case cannot quietly run on an
  // unchanged record.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << hex(from);
    return s.replace(at, from.size(), to);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and infinity are encoded with the writer directly and then patched into a good record, in
  // the same width as the number they replace: a double for probability and confidence, a single
  // for the embedding.
  cbor::Writer nan_w;
  nan_w.f64(nan);
  const std::string nan_f64 = nan_w.take();
  cbor::Writer inf_w;
  inf_w.f32(std::numeric_limits<float>::infinity());
  const std::string inf_f32 = inf_w.take();

  struct Case {
    const char* name;
    DerivedKind kind;
    std::string bytes;
    // A part of the expected message, searched for as a substring, so the wording around it may
    // change without breaking the case.
    const char* message_part;
  };
  // Where a pair is added or removed, the map head changes with it (a6 to a7, a3 to a2), which
  // leaves the duplicate or missing field as the fault. The huge counts, 2^64 - 1 faces and 2^63 -
  // 1 text bytes, must be refused by comparing them with the data left. The wide source is 2^32,
  // one more than 32 bits hold.
  const Case cases[] = {
      {"garbage", DerivedKind::tags, "hello, world", ""},
      {"empty", DerivedKind::tags, "", ""},
      {"truncated", DerivedKind::tags, good_tags.substr(0, good_tags.size() - 3), ""},
      {"trailing bytes", DerivedKind::tags, good_tags + std::string(1, '\0'), "bytes follow"},
      {"unknown variant", DerivedKind::tags, unhex("a1") + t("Thumbs") + unhex("a0"), "unknown variant `Thumbs`"},
      {"unknown outcome", DerivedKind::tags, replace(good_tags, t("processing_failed"), t("finished")),
       "unknown variant `finished`"},
      {"unknown media type", DerivedKind::media_types,
       replace(sample(DerivedKind::media_types).encode(), t("selfie"), t("video")), "unknown variant `video`"},
      {"probability as single float", DerivedKind::tags,
       replace(good_tags, unhex("fb3fe0000000000000"), unhex("fa3f000000")), "double-precision"},
      {"probability as integer", DerivedKind::tags, replace(good_tags, unhex("fb3fe0000000000000"), unhex("00")),
       "double-precision"},
      {"NaN probability", DerivedKind::tags, replace(good_tags, unhex("fb3fe0000000000000"), nan_f64), "finite"},
      {"NaN confidence", DerivedKind::ocr, replace(good_ocr, unhex("fb3fe0000000000000"), nan_f64), "finite"},
      {"infinite embedding value", DerivedKind::faces, replace(good_faces, unhex("fa3fc00000"), inf_f32), "finite"},
      {"id of 15 bytes", DerivedKind::faces, replace(good_faces, id_bytes, id_bytes.substr(0, 16).replace(0, 1, "\x4f")),
       "16 bytes"},
      {"id of 17 bytes", DerivedKind::faces, replace(good_faces, id_bytes, "\x51" + id_bytes.substr(1) + "x"),
       "16 bytes"},
      {"id as text", DerivedKind::faces, replace(good_faces, id_bytes, t(kFace.to_string())), "byte string"},
      {"repeated id", DerivedKind::faces, replace(good_faces, unhex("a6") + t("id") + id_bytes,
                                                  unhex("a7") + t("id") + id_bytes + t("id") + id_bytes),
       "duplicate field `id`"},
      {"missing outcome", DerivedKind::tags, replace(good_tags, unhex("a3") + t("outcome") + t("processing_failed"),
                                                     unhex("a2")),
       "missing field `outcome`"},
      {"quad of seven numbers", DerivedKind::ocr, replace(good_ocr, t("[0,0,1,0,1,1,0,1.5]"), t("[0,0,1,0,1,1,0]")),
       "quad_json"},
      {"quad not JSON", DerivedKind::ocr, replace(good_ocr, t("[0,0,1,0,1,1,0,1.5]"), t("[0,0,1,0,1,1,0,1.5")),
       "quad_json"},
      {"quad holding a text", DerivedKind::ocr, replace(good_ocr, t("[0,0,1,0,1,1,0,1.5]"), t("[0,0,1,0,1,1,0,\"a\"]")),
       "quad_json"},
      {"source wider than 32 bits", DerivedKind::ocr, replace(good_ocr, unhex("82 19 0fa0"), unhex("82 1b 0000000100000000")),
       "too large"},
      {"bbox of three", DerivedKind::faces, replace(good_faces, unhex("84 fb3fb999999999999a"), unhex("83 fb3fb999999999999a")),
       ""},
      {"huge face count", DerivedKind::faces, replace(good_faces, t("faces") + unhex("82"), t("faces") + unhex("9b ffffffffffffffff")),
       "longer than the data"},
      {"huge text", DerivedKind::tags, replace(good_tags, t("dog beach"), unhex("7b 7fffffffffffffff") + "dog"),
       "longer than the data"},
  };
  for (const auto& c : cases) {
    auto r = DerivedArtifact::decode(c.kind, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.name << ": " << r.error().message;
  }

  // Deep nesting inside an unknown key's value is refused, not followed down.
  std::string deep = unhex("a1") + t("Tags") + unhex("a4") + t("x") + std::string(10000, '\x81') + '\x00' +
                     good_tags.substr(good_tags.find(t("outcome")));
  // The head a4 counts the key x and the three pairs taken over from the good record. The value of
  // x is 10000 arrays of one item, each inside the last, so a skip that recursed without a limit
  // would go 10000 calls deep.
  auto r = DerivedArtifact::decode(DerivedKind::tags, deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << r.error().message;
}

// Another device's text record is held to the local pass's bounds: at most
// kMaxOcrLines lines (the detector's regions) and kMaxOcrLineChars characters
// a line, counted as characters, not bytes; one beyond either is refused whole.
TEST(DerivedArtifact, OcrRecordsPastTheLocalPassBoundsAreRefused) {
  // With 4096 characters a line takes 8192 bytes, so a decoder that counted bytes would refuse the
  // longest line that has to be accepted.
  auto record = [](std::size_t lines, std::size_t chars) {
    OcrArtifact ocr{ArtifactOutcome::done, 100, 100, {}};
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) text += "\u00e9";  // two bytes each
    for (std::size_t i = 0; i < lines; ++i) ocr.lines.push_back({text, 0.5, "[0,0,1,0,1,1,0,1]"});
    return DerivedArtifact{ocr}.encode();
  };
  struct Case {
    std::size_t lines, chars;
    const char* refusal;  // null: accepted
  };
  // Each limit is tried at its value and one above. The 200000 lines without characters show that
  // the number of lines is limited by itself, however little text they hold.
  const Case cases[] = {
      {kMaxOcrLines, 1, nullptr},
      {kMaxOcrLines + 1, 1, "the record holds 1001 lines, more than the 1000 regions one photo may"},
      {200'000, 0, "the record holds 200000 lines, more than the 1000 regions one photo may"},
      {1, kMaxOcrLineChars, nullptr},
      {1, kMaxOcrLineChars + 1, "a line holds 4097 characters, more than the 4096 one line may"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of " + std::to_string(c.chars));
    auto r = DerivedArtifact::decode(DerivedKind::ocr, record(c.lines, c.chars));
    ASSERT_EQ(r.has_value(), c.refusal == nullptr);
    if (c.refusal) {
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
    } else {
      EXPECT_EQ(std::get<OcrArtifact>(r->value).lines.size(), c.lines);
    }
  }
}

TEST(DerivedArtifact, RepeatedTagLabelsKeepTheMostProbable) {
  const DerivedArtifact a{TagsArtifact{ArtifactOutcome::done, {{"dog", 0.25}, {"cat", 0.5}, {"dog", 0.75}, {"dog", 0.5}},
                                       "dog cat"}};
  auto back = DerivedArtifact::decode(DerivedKind::tags, a.encode());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // The kept tag stands where its label first appeared: dog comes before cat, with the 0.75 of the
  // third entry.
  const auto want = std::vector<ArtifactTag>{{"dog", 0.75}, {"cat", 0.5}};
  EXPECT_EQ(std::get<TagsArtifact>(back->value).tags, want);
}

// A peer's tags record with labels by the hundred thousand: repeats fold to
// one tag each (the most probable), and more distinct labels than a vocabulary
// holds refuse the record.
TEST(DerivedArtifact, TagRecordsOfManyLabelsFoldOrAreRefused) {
  struct Case {
    std::size_t entries;
    std::size_t distinct;
    bool taken;
  };
  const Case cases[] = {
      {420'000, kMaxTagLabels, true},
      {kMaxTagLabels + 1, kMaxTagLabels + 1, false},
      {420'000, 420'000, false},
  };
  // Probabilities rise with the index i, so the last entry of a label is its most probable one and
  // keeping the first would show up.
  for (const auto& c : cases) {
    TagsArtifact tags{ArtifactOutcome::done, {}, "x"};
    for (std::size_t i = 0; i < c.entries; ++i)
      tags.tags.push_back({"label-" + std::to_string(i % c.distinct), static_cast<double>(i) / c.entries});
    auto back = DerivedArtifact::decode(DerivedKind::tags, DerivedArtifact{tags}.encode());
    ASSERT_EQ(back.has_value(), c.taken) << c.entries << " " << c.distinct;
    if (!c.taken) {
      EXPECT_NE(back.error().message.find("distinct labels"), std::string::npos) << back.error().message;
      continue;
    }
    const auto& folded = std::get<TagsArtifact>(back->value).tags;
    ASSERT_EQ(folded.size(), c.distinct);
    // With 10 entries over 4 labels, label 1 is at 1, 5 and 9, and the formula gives 1 + 4 * ((10
    // - 1 - 1) / 4) = 9; label 2 is at 2 and 6 and gives 2 + 4 * (7 / 4) = 6. Label k first
    // appears at entry k, so it must also be at position k of the folded list.
    for (std::size_t k = 0; k < c.distinct; ++k) {
      // The last entry of label k is the most probable: index k + distinct * m, m largest.
      const std::size_t last = k + c.distinct * ((c.entries - 1 - k) / c.distinct);
      EXPECT_EQ(folded[k].label_id, "label-" + std::to_string(k));
      EXPECT_EQ(folded[k].probability, static_cast<double>(last) / c.entries) << k;
    }
  }
}

}  // namespace
}  // namespace vornelic::derived
