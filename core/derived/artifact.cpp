/*
 * Turns analysis results into CBOR records and back. A record is a map of one entry whose key
 * names the kind and whose value is that kind's own map. Encoding writes the keys in a fixed
 * order, while decoding picks the branch by name and fills the fields through read_map in whatever
 * order they arrive. The first failure travels up through the helpers as a Fail, and decode turns
 * it into an ArtifactDecodeError that carries the expected kind.
 */
#include "core/derived/artifact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <unordered_map>

#include "core/util/cbor.h"
#include "core/util/json_strict.h"

namespace vornelic::derived {

namespace {

// Position is meaning here: the index is cast to DerivedKind when reading, and kind() casts the
// index of the variant's alternative the same way. The names, the enum and the std::variant must
// therefore keep one order.
constexpr std::string_view kVariantNames[] = {"Faces", "Ocr", "Tags", "MediaTypes"};
// Indexed by the enum's value in as_str and cast back from pick's index, so an entry may not move
// without its enumerator. The spelling is what goes into the record.
constexpr std::string_view kOutcomeNames[] = {"done", "decode_failed", "processing_failed"};
constexpr std::string_view kMediaTypeNames[] = {"selfie",    "portrait",   "panorama",        "time_lapse",
                                                "slo_mo",    "screenshot", "screen_recording"};

std::string_view uuid_bytes(const Uuid& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

void write_outcome(cbor::Writer& w, ArtifactOutcome outcome) {
  w.text("outcome");
  w.text(as_str(outcome));
}

void write_face(cbor::Writer& w, const ArtifactFace& f) {
  // The count must equal the number of keys written below. An absent quality or person still
  // writes its key, with null as the value, so it is six for every face.
  w.map(6);
  w.text("id");
  w.bytes(uuid_bytes(f.id));
  w.text("bbox");
  w.array(4);
  for (double v : f.bbox) w.f64(v);
  w.text("quality");
  if (f.quality) w.f64(*f.quality);
  else w.null();
  w.text("person_id");
  if (f.person_id) w.bytes(uuid_bytes(*f.person_id));
  else w.null();
  w.text("assigned_by_user");
  w.boolean(f.assigned_by_user);
  w.text("embedding");
  w.array(f.embedding.size());
  for (float v : f.embedding) w.f32(v);
}

// ---- reading ----

// A failure of the record: the reader's description, or a shape message.
struct Fail {
  std::string message;
};
template <typename T>
using R = Result<T, Fail>;

std::unexpected<Fail> fail(std::string message) { return std::unexpected(Fail{std::move(message)}); }

template <typename T>
R<T> lift(Result<T, cbor::CborError> r) {
  // Folds the byte offset into the text, since Fail has no field for it: a message at offset 12
  // ends in "(at byte 12)".
  if (!r) return fail(r.error().message + " (at byte " + std::to_string(r.error().offset) + ")");
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

template <std::size_t N>
R<std::size_t> pick(std::string_view name, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  std::string m = "unknown variant `" + std::string(name) + "`, expected one of";
  for (std::size_t i = 0; i < N; ++i) m += (i ? ", `" : " `") + std::string(names[i]) + '`';
  return fail(std::move(m));
}

// Reads a map whose known keys are `keys`, calling `field(index)` for each known
// key's value; unknown keys are skipped with their value, a known key twice
// fails, and the keys of `required` must all have been seen.
R<void> read_map(cbor::Reader& r, int depth, std::initializer_list<std::string_view> keys, std::uint32_t required,
                 const std::function<R<void>(std::size_t)>& field) {
  if (depth >= cbor::kMaxDepth) return fail("items nested too deeply");
  const auto n = VORNELIC_TRY(lift(r.map()));
  // One bit per entry of keys, which limits a key list to 32 entries; the longest here has six.
  std::uint32_t seen = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto key = VORNELIC_TRY(lift(r.text()));
    std::size_t k = 0;
    for (; k < keys.size(); ++k)
      if (keys.begin()[k] == key) break;
    if (k == keys.size()) {
      // The skipped value lies one level below this map, hence depth + 1. An unknown key sets no
      // bit, so it may appear more than once.
      VORNELIC_TRY_VOID(lift(r.skip(depth + 1)));
      continue;
    }
    if (seen & (1u << k)) return fail("duplicate field `" + std::string(key) + "`");
    seen |= 1u << k;
    // The callback must consume exactly one value; otherwise the next key would be read from the
    // wrong position. Its failure ends the map at once.
    VORNELIC_TRY_VOID(field(k));
  }
  // What is absent is known only after the last entry. The first missing key in list order is
  // reported, whatever the order in the record.
  for (std::size_t k = 0; k < keys.size(); ++k)
    if ((required & (1u << k)) && !(seen & (1u << k))) return fail("missing field `" + std::string(keys.begin()[k]) + "`");
  return {};
}

R<double> finite_f64(cbor::Reader& r, std::string_view field) {
  const double v = VORNELIC_TRY(lift(r.f64()));
  if (!std::isfinite(v)) return fail("`" + std::string(field) + "` is not a finite number");
  return v;
}

R<Uuid> uuid(cbor::Reader& r, std::string_view field) {
  const auto b = VORNELIC_TRY(lift(r.bytes()));
  if (b.size() != 16) return fail("`" + std::string(field) + "` is not 16 bytes long");
  Uuid id;
  std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

R<ArtifactOutcome> outcome(cbor::Reader& r) {
  const auto name = VORNELIC_TRY(lift(r.text()));
  const auto i = VORNELIC_TRY(pick(name, kOutcomeNames));
  return static_cast<ArtifactOutcome>(i);
}

// Calls `item` once per element of an array.
R<void> each(cbor::Reader& r, const std::function<R<void>()>& item) {
  const auto n = VORNELIC_TRY(lift(r.array()));
  for (std::uint64_t i = 0; i < n; ++i) VORNELIC_TRY_VOID(item());
  return {};
}

R<ArtifactFace> face(cbor::Reader& r, int depth) {
  ArtifactFace f;
  // Bit i of the mask, counted from the right, stands for key i: 0b110011 requires id, bbox,
  // assigned_by_user and embedding. The keys quality and person_id, bits 2 and 3, may be missing,
  // which leaves them empty just as an explicit null does.
  VORNELIC_TRY_VOID(read_map(r, depth, {"id", "bbox", "quality", "person_id", "assigned_by_user", "embedding"},
                             0b110011, [&](std::size_t k) -> R<void> {
    switch (k) {
      case 0: f.id = VORNELIC_TRY(uuid(r, "id")); return {};
      case 1: {
        const auto n = VORNELIC_TRY(lift(r.array()));
        if (n != 4) return fail("`bbox` does not hold four numbers");
        for (double& v : f.bbox) v = VORNELIC_TRY(finite_f64(r, "bbox"));
        return {};
      }
      case 2:
        if (VORNELIC_TRY(lift(r.take_null()))) f.quality.reset();
        else f.quality = VORNELIC_TRY(finite_f64(r, "quality"));
        return {};
      case 3:
        if (VORNELIC_TRY(lift(r.take_null()))) f.person_id.reset();
        else f.person_id = VORNELIC_TRY(uuid(r, "person_id"));
        return {};
      case 4: f.assigned_by_user = VORNELIC_TRY(lift(r.boolean())); return {};
      default: {
        const auto n = VORNELIC_TRY(lift(r.array()));
        f.embedding.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          const float v = VORNELIC_TRY(lift(r.f32()));
          if (!std::isfinite(v)) return fail("`embedding` holds a number that is not finite");
          f.embedding.push_back(v);
        }
        return {};
      }
    }
  }));
  return f;
}

// A stored quad is a JSON array of eight finite numbers; anything else would
// break every later read of the page, so it is not taken in.
bool is_quad(std::string_view text) {
  json::ParseOptions options;
  auto v = json::parse_strict(text, options);
  // The array must be flat: four nested pairs would have size 4 and be refused.
  if (!v || !v->is_array() || v->size() != 8) return false;
  for (const auto& n : *v)
    if (!n.is_number() || !std::isfinite(n.get<double>())) return false;
  return true;
}

R<ArtifactOcrLine> line(cbor::Reader& r, int depth) {
  ArtifactOcrLine l;
  VORNELIC_TRY_VOID(read_map(r, depth, {"text", "confidence", "quad_json"}, 0b111, [&](std::size_t k) -> R<void> {
    switch (k) {
      case 0: {
        l.text = VORNELIC_TRY(lift(r.text()));
        // Characters, not bytes: every byte but a UTF-8 continuation starts one.
        const auto chars = std::ranges::count_if(l.text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        // Exactly kMaxOcrLineChars is still accepted. An é takes the two bytes C3 A9; A9 masked
        // with C0 gives 80, so only C3 is counted and the text has one character.
        if (static_cast<std::size_t>(chars) > kMaxOcrLineChars)
          return fail("a line holds " + std::to_string(chars) + " characters, more than the " +
                      std::to_string(kMaxOcrLineChars) + " one line may");
        return {};
      }
      case 1: l.confidence = VORNELIC_TRY(finite_f64(r, "confidence")); return {};
      default:
        l.quad_json = VORNELIC_TRY(lift(r.text()));
        if (!is_quad(l.quad_json)) return fail("`quad_json` is not eight finite numbers");
        return {};
    }
  }));
  return l;
}

R<ArtifactTag> tag(cbor::Reader& r, int depth) {
  ArtifactTag t;
  VORNELIC_TRY_VOID(read_map(r, depth, {"label_id", "probability"}, 0b11, [&](std::size_t k) -> R<void> {
    if (k == 0) t.label_id = VORNELIC_TRY(lift(r.text()));
    else t.probability = VORNELIC_TRY(finite_f64(r, "probability"));
    return {};
  }));
  return t;
}

// One tag per label id, the most probable kept, in the order of first sight.
// A peer's record may repeat or vary labels by the hundred thousand: the
// lookup is by hash, so the fold is linear in the record.
void fold_repeated_labels(std::vector<ArtifactTag>& tags) {
  // Example: a 0.2, b 0.5, a 0.7 becomes a 0.7, b 0.5. The repeat raises the probability in place,
  // and a keeps its first position.
  std::vector<ArtifactTag> out;
  out.reserve(tags.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(tags.size());
  for (auto& t : tags) {
    // The keys view the labels in `tags`, which stay where they are until the end.
    auto [it, fresh] = seen.try_emplace(t.label_id, out.size());
    // Copied, not moved: seen views this label's characters, and moving the string out could leave
    // that key pointing at changed text, so a later repeat might not be found.
    if (fresh) out.push_back(t);
    else if (t.probability > out[it->second].probability) out[it->second].probability = t.probability;
  }
  tags = std::move(out);
}

R<DerivedArtifact> record(cbor::Reader& r) {
  const auto n = VORNELIC_TRY(lift(r.map()));
  if (n != 1) return fail("a record is a map of one entry");
  const auto name = VORNELIC_TRY(lift(r.text()));
  const auto variant = VORNELIC_TRY(pick(name, kVariantNames));
  constexpr int d = 1;  // inside the record's map
  DerivedArtifact a;
  switch (static_cast<DerivedKind>(variant)) {
    case DerivedKind::faces: {
      FacesArtifact v;
      VORNELIC_TRY_VOID(read_map(r, d, {"outcome", "faces"}, 0b11, [&](std::size_t k) -> R<void> {
        if (k == 0) {
          v.outcome = VORNELIC_TRY(outcome(r));
          return {};
        }
        return each(r, [&]() -> R<void> {
          // The depth counts containers: the kind's map is at d, the faces array one below it, and
          // each face map at d + 2, which is 3.
          v.faces.push_back(VORNELIC_TRY(face(r, d + 2)));
          return {};
        });
      }));
      a.value = std::move(v);
      break;
    }
    case DerivedKind::ocr: {
      OcrArtifact v;
      VORNELIC_TRY_VOID(read_map(r, d, {"outcome", "source", "lines"}, 0b111, [&](std::size_t k) -> R<void> {
        switch (k) {
          case 0: v.outcome = VORNELIC_TRY(outcome(r)); return {};
          case 1: {
            const auto len = VORNELIC_TRY(lift(r.array()));
            if (len != 2) return fail("`source` does not hold two numbers");
            v.source_w = static_cast<std::uint32_t>(VORNELIC_TRY(lift(r.uint(4))));
            v.source_h = static_cast<std::uint32_t>(VORNELIC_TRY(lift(r.uint(4))));
            return {};
          }
          default: {
            const auto n = VORNELIC_TRY(lift(r.array()));
            // Tested on the announced count, before a single line is read; the helper each could
            // not do this because it keeps the count to itself. A count of 1,000 passes and 1,001
            // fails.
            if (n > kMaxOcrLines)
              return fail("the record holds " + std::to_string(n) + " lines, more than the " +
                          std::to_string(kMaxOcrLines) + " regions one photo may");
            for (std::uint64_t i = 0; i < n; ++i) v.lines.push_back(VORNELIC_TRY(line(r, d + 2)));
            return {};
          }
        }
      }));
      a.value = std::move(v);
      break;
    }
    case DerivedKind::tags: {
      TagsArtifact v;
      VORNELIC_TRY_VOID(read_map(r, d, {"outcome", "tags", "search_text"}, 0b111, [&](std::size_t k) -> R<void> {
        switch (k) {
          case 0: v.outcome = VORNELIC_TRY(outcome(r)); return {};
          case 1:
            return each(r, [&]() -> R<void> {
              v.tags.push_back(VORNELIC_TRY(tag(r, d + 2)));
              return {};
            });
          default: v.search_text = VORNELIC_TRY(lift(r.text())); return {};
        }
      }));
      // Folding comes before the limit because the limit concerns distinct labels: 3,000 entries
      // over 10 labels shrink to 10 and pass.
      fold_repeated_labels(v.tags);
      if (v.tags.size() > kMaxTagLabels)
        return fail(std::to_string(v.tags.size()) + " distinct labels, more than the " + std::to_string(kMaxTagLabels) +
                    " a vocabulary holds");
      a.value = std::move(v);
      break;
    }
    case DerivedKind::media_types: {
      MediaTypesArtifact v;
      // This kind has no outcome field, so its map has one known key. An empty list is accepted,
      // and repeated labels are kept as they come.
      VORNELIC_TRY_VOID(read_map(r, d, {"media_types"}, 0b1, [&](std::size_t) -> R<void> {
        return each(r, [&]() -> R<void> {
          const auto label = VORNELIC_TRY(lift(r.text()));
          const auto i = VORNELIC_TRY(pick(label, kMediaTypeNames));
          v.media_types.push_back(static_cast<ArtifactMediaType>(i));
          return {};
        });
      }));
      a.value = std::move(v);
      break;
    }
  }
  return a;
}

}  // namespace

std::string_view as_str(ArtifactOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

std::string_view as_str(ArtifactMediaType type) { return kMediaTypeNames[static_cast<std::size_t>(type)]; }

std::string_view variant_name(DerivedKind kind) { return kVariantNames[static_cast<std::size_t>(kind)]; }

// The kind named is the one the caller asked for, not what the bytes held: asking for Ocr and
// getting tags reads "not a readable Ocr artifact: it holds Tags".
std::string ArtifactDecodeError::display() const {
  return "not a readable " + std::string(variant_name(kind)) + " artifact: " + message;
}

std::string DerivedArtifact::encode() const {
  cbor::Writer w;
  w.map(1);
  w.text(variant_name(kind()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The compile-time test drops the branches of the other types, whose fields this V lacks,
        // so the lambda compiles for each alternative. In every branch the map count must match
        // the keys written.
        if constexpr (std::is_same_v<V, FacesArtifact>) {
          w.map(2);
          write_outcome(w, v.outcome);
          w.text("faces");
          w.array(v.faces.size());
          for (const auto& f : v.faces) write_face(w, f);
        } else if constexpr (std::is_same_v<V, OcrArtifact>) {
          w.map(3);
          write_outcome(w, v.outcome);
          w.text("source");
          w.array(2);
          w.uint(v.source_w);
          w.uint(v.source_h);
          w.text("lines");
          w.array(v.lines.size());
          for (const auto& l : v.lines) {
            w.map(3);
            w.text("text");
            w.text(l.text);
            w.text("confidence");
            w.f64(l.confidence);
            w.text("quad_json");
            // The quad is carried as JSON text inside a CBOR string, not as a CBOR array; is_quad
            // parses it on reading.
            w.text(l.quad_json);
          }
        } else if constexpr (std::is_same_v<V, TagsArtifact>) {
          w.map(3);
          write_outcome(w, v.outcome);
          w.text("tags");
          w.array(v.tags.size());
          for (const auto& t : v.tags) {
            w.map(2);
            w.text("label_id");
            w.text(t.label_id);
            w.text("probability");
            w.f64(t.probability);
          }
          w.text("search_text");
          w.text(v.search_text);
        } else {
          // This last branch takes whatever type is left, which is MediaTypesArtifact; a new
          // alternative needs its own branch above.
          w.map(1);
          w.text("media_types");
          w.array(v.media_types.size());
          for (ArtifactMediaType m : v.media_types) w.text(as_str(m));
        }
      },
      value);
  return w.take();
}

Result<DerivedArtifact, ArtifactDecodeError> DerivedArtifact::decode(DerivedKind expected, std::string_view bytes) {
  cbor::Reader r(bytes);
  auto a = record(r);
  if (!a) return std::unexpected(ArtifactDecodeError{expected, std::move(a.error().message)});
  // One record has to fill the input exactly; a leftover byte is refused even when the record
  // itself could be read.
  if (!r.at_end()) return std::unexpected(ArtifactDecodeError{expected, "bytes follow the record"});
  // The kind is compared last, so a malformed record of another kind reports its shape error
  // rather than the mismatch.
  if (a->kind() != expected)
    return std::unexpected(ArtifactDecodeError{expected, "it holds " + std::string(variant_name(a->kind()))});
  return std::move(*a);
}

}  // namespace vornelic::derived
