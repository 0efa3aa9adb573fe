#include "core/faces/cluster.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fmt/format.h>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "core/compute/parallel_for.h"
#include "core/faces/embedding.h"

namespace vornelic::faces::cluster {
namespace {

// The total order of similarities: NaN below every number.
bool at_least(float a, float b) {
  if (std::isnan(a)) return std::isnan(b);
  if (std::isnan(b)) return true;
  return a >= b;
}

constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlock = kEmbeddingDim * kLanes;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Dot products of `q` with the eight vectors of each block (value i of vector l
// at [i][l]), in index order per lane with separate multiply and add (the
// build never contracts them): each is exactly the plain loop's sum. Four
// blocks at once keep four chains of additions in flight.
__attribute__((target_clones("avx2", "default")))
void block_dots(const float* const* blocks, std::size_t n, const float* q, float* out) {
  std::size_t b = 0;
  for (; b + 4 <= n; b += 4) {
    const float *w = blocks[b], *x = blocks[b + 1], *y = blocks[b + 2], *z = blocks[b + 3];
    Lanes aw = {0, 0, 0, 0, 0, 0, 0, 0}, ax = aw, ay = aw, az = aw;
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
      Lanes vw, vx, vy, vz;
      std::memcpy(&vw, w + i * kLanes, sizeof vw);
      std::memcpy(&vx, x + i * kLanes, sizeof vx);
      std::memcpy(&vy, y + i * kLanes, sizeof vy);
      std::memcpy(&vz, z + i * kLanes, sizeof vz);
      const Lanes qi = Lanes{} + q[i];
      aw = aw + vw * qi;
      ax = ax + vx * qi;
      ay = ay + vy * qi;
      az = az + vz * qi;
    }
    std::memcpy(out + b * kLanes, &aw, sizeof aw);
    std::memcpy(out + (b + 1) * kLanes, &ax, sizeof ax);
    std::memcpy(out + (b + 2) * kLanes, &ay, sizeof ay);
    std::memcpy(out + (b + 3) * kLanes, &az, sizeof az);
  }
  for (; b < n; ++b) {
    const float* x = blocks[b];
    Lanes ax = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
      Lanes vx;
      std::memcpy(&vx, x + i * kLanes, sizeof vx);
      ax = ax + vx * (Lanes{} + q[i]);
    }
    std::memcpy(out + b * kLanes, &ax, sizeof ax);
  }
}

// The centres' bounds are taken from integer dot products of rounded forms:
// a centre scaled so that its largest value is 31, rounded and stored plus 32
// (1 to 63, unsigned), a face scaled to 15 and rounded (signed). Two products
// and sixteen such pairs sum to at most 30,240, so 16-bit lanes hold a whole
// sum, and integer sums are exact in any order: every machine finds the same
// bounds, 32 products to an instruction.
constexpr double kCellTop = 31;
constexpr double kFaceTop = 15;
constexpr int kCellOffset = 32;
using Coarse = std::int8_t;
using Stored = std::uint8_t;

// The sums of faces [0, count) (512 values each, one after another) with
// cells [first, last), offset included: out[f * stride + k].
void coarse_dots_plain(const Coarse* faces, std::size_t count, const Stored* cells, std::size_t first,
                       std::size_t last, double* out, std::size_t stride) {
  for (std::size_t k = first; k < last; ++k)
    for (std::size_t f = 0; f < count; ++f) {
      std::int64_t s = 0;
      for (std::size_t i = 0; i < kEmbeddingDim; ++i)
        s += std::int32_t{faces[f * kEmbeddingDim + i]} * std::int32_t{cells[k * kEmbeddingDim + i]};
      out[f * stride + k] = static_cast<double>(s);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline double lane_total(__m256i v16) {
  alignas(32) std::int32_t x[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(x), _mm256_madd_epi16(v16, _mm256_set1_epi16(1)));
  std::int64_t s = 0;
  for (std::int32_t y : x) s += y;
  return static_cast<double>(s);
}

__attribute__((target("avx2"))) inline __m256i step(__m256i acc, __m256i cell, __m256i face) {
  return _mm256_add_epi16(acc, _mm256_maddubs_epi16(cell, face));
}

// Four faces against two cells at a time: eight sums in flight, each cell
// pair read once per four faces.
__attribute__((target("avx2"))) void coarse_dots_avx2(const Coarse* faces, std::size_t count, const Stored* cells,
                                                      std::size_t first, std::size_t last, double* out,
                                                      std::size_t stride) {
  std::size_t k = first;
  for (; k + 2 <= last; k += 2) {
    const Stored* c0 = cells + k * kEmbeddingDim;
    const Stored* c1 = c0 + kEmbeddingDim;
    std::size_t f = 0;
    for (; f + 4 <= count; f += 4) {
      const Coarse* q = faces + f * kEmbeddingDim;
      __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00,
              a31 = a00;
      for (std::size_t i = 0; i < kEmbeddingDim; i += 32) {
        const __m256i x0 = load(c0 + i), x1 = load(c1 + i);
        __m256i y = load(q + i);
        a00 = step(a00, x0, y), a01 = step(a01, x1, y);
        y = load(q + kEmbeddingDim + i);
        a10 = step(a10, x0, y), a11 = step(a11, x1, y);
        y = load(q + 2 * kEmbeddingDim + i);
        a20 = step(a20, x0, y), a21 = step(a21, x1, y);
        y = load(q + 3 * kEmbeddingDim + i);
        a30 = step(a30, x0, y), a31 = step(a31, x1, y);
      }
      double* o = out + f * stride + k;
      o[0] = lane_total(a00), o[1] = lane_total(a01);
      o[stride] = lane_total(a10), o[stride + 1] = lane_total(a11);
      o[2 * stride] = lane_total(a20), o[2 * stride + 1] = lane_total(a21);
      o[3 * stride] = lane_total(a30), o[3 * stride + 1] = lane_total(a31);
    }
    for (; f < count; ++f) {
      const Coarse* q = faces + f * kEmbeddingDim;
      __m256i a0 = _mm256_setzero_si256(), a1 = a0;
      for (std::size_t i = 0; i < kEmbeddingDim; i += 32) {
        const __m256i y = load(q + i);
        a0 = step(a0, load(c0 + i), y);
        a1 = step(a1, load(c1 + i), y);
      }
      out[f * stride + k] = lane_total(a0);
      out[f * stride + k + 1] = lane_total(a1);
    }
  }
  if (k < last) coarse_dots_plain(faces, count, cells, k, last, out, stride);
}
#endif

void coarse_dots(const Coarse* faces, std::size_t count, const Stored* cells, std::size_t first, std::size_t last,
                 double* out, std::size_t stride) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    coarse_dots_avx2(faces, count, cells, first, last, out, stride);
    return;
  }
#endif
  coarse_dots_plain(faces, count, cells, first, last, out, stride);
}

// A cell takes a person's anchor that lies this close to its centre; a
// farther one starts a cell of its own.
constexpr double kJoinRadius = 0.75;
// Values up to this size keep every product and every sum of 512 of them far
// from overflow, so the bounds below hold.
constexpr float kTame = 1e6f;
// What a similarity summed in f32 may lie above the exact dot product, per
// unit of the two lengths: 512 roundings of 2^-24 are 3.1e-5.
constexpr double kRounding = 1e-4;

bool tame(std::span<const float> v) {
  for (float x : v)
    if (!(std::fabs(x) <= kTame)) return false;
  return true;
}

// Lengths for the bounds, in double: four sums side by side, whose rounding
// stays far inside the allowance the bounds add.
using Duo = double __attribute__((vector_size(2 * sizeof(double))));

Duo widen(const float* p) { return Duo{p[0], p[1]}; }

double length(std::span<const float> v) {
  Duo s = {0, 0}, t = s;
  std::size_t i = 0;
  for (; i + 4 <= v.size(); i += 4) {
    const Duo x = widen(v.data() + i), y = widen(v.data() + i + 2);
    s = s + x * x;
    t = t + y * y;
  }
  double rest = 0;
  for (; i < v.size(); ++i) rest += static_cast<double>(v[i]) * v[i];
  return std::sqrt((s[0] + s[1]) + (t[0] + t[1]) + rest);
}

// Of two vectors of the full length.
double distance(std::span<const float> x, std::span<const float> y) {
  Duo s = {0, 0}, t = s;
  for (std::size_t i = 0; i < kEmbeddingDim; i += 4) {
    const Duo d = widen(x.data() + i) - widen(y.data() + i), e = widen(x.data() + i + 2) - widen(y.data() + i + 2);
    s = s + d * d;
    t = t + e * e;
  }
  return std::sqrt((s[0] + s[1]) + (t[0] + t[1]));
}

}  // namespace

// `v` as scale x out with out's values within `top`, with the lengths of what
// that misses and of what it keeps, and 32 times the sum of out.
FaceClusterer::Rough FaceClusterer::coarsen(std::span<const float> v, double top, std::int8_t* out) {
  double largest = 0;
  for (float x : v) largest = std::max(largest, std::fabs(static_cast<double>(x)));
  Rough r;
  r.scale = largest > 0 ? largest / top : 0;
  // Any rounding will do: what it misses is measured.
  const double inverse = largest > 0 ? top / largest : 0;
  double missed = 0, kept = 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = v[i] * inverse;
    const double q = std::clamp(static_cast<double>(static_cast<std::int32_t>(x + (x < 0 ? -0.5 : 0.5))), -top, top);
    out[i] = static_cast<std::int8_t>(q);
    sum += out[i];
    const double d = v[i] - r.scale * q;
    missed += d * d;
    kept += q * q;
  }
  r.missed = std::sqrt(missed);
  r.kept = r.scale * std::sqrt(kept);
  r.offset = static_cast<double>(kCellOffset * sum);
  return r;
}

void FaceClusterer::append_anchor(std::vector<float> embedding, const Uuid& person, bool index) {
  if (embedding.size() != kEmbeddingDim) all_full_length_ = false;
  const std::size_t n = anchors_.size();
  if (!params_.index && n % kLanes == 0) lanes_.resize(lanes_.size() + kBlock, 0.0f);
  if (!params_.index && embedding.size() == kEmbeddingDim) {
    float* block = lanes_.data() + (n / kLanes) * kBlock;
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) block[i * kLanes + n % kLanes] = embedding[i];
  }
  anchors_.push_back({std::move(embedding), person});
  if (index) index_anchor(static_cast<std::uint32_t>(n));
}

namespace {

// Appends `v` as the next vector of a side-by-side block list.
void append_lane(std::vector<float>& lanes, std::size_t slot, std::span<const float> v) {
  if (slot % kLanes == 0) lanes.resize(lanes.size() + kBlock, 0.0f);
  float* block = lanes.data() + (slot / kLanes) * kBlock;
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) block[i * kLanes + slot % kLanes] = v[i];
}

std::vector<const float*> blocks_of(const std::vector<float>& lanes) {
  std::vector<const float*> at(lanes.size() / kBlock);
  for (std::size_t b = 0; b < at.size(); ++b) at[b] = lanes.data() + b * kBlock;
  return at;
}

}  // namespace

void FaceClusterer::set_centre(std::size_t cell, std::vector<float> centre) {
  if (coarse_.size() < (cell + 1) * kEmbeddingDim) coarse_.resize((cell + 1) * kEmbeddingDim);
  if (bounds_.size() <= cell) bounds_.resize(cell + 1);
  std::int8_t rounded[kEmbeddingDim];
  const Rough r = coarsen(centre, kCellTop, rounded);
  for (std::size_t i = 0; i < kEmbeddingDim; ++i)
    coarse_[cell * kEmbeddingDim + i] = static_cast<Stored>(rounded[i] + kCellOffset);
  bounds_[cell].scale = r.scale;
  bounds_[cell].missed = r.missed;
  bounds_[cell].norm = length(centre);
  cells_[cell].centre = std::move(centre);
}

// The anchor joins the nearest cell of its person, or starts one. A cell's
// centre moves to its members' mean whenever it has doubled since the last
// move, and its radius is then measured again: the centre stays near the
// middle at an amortised cost of one pass over the new anchor.
void FaceClusterer::index_anchor(std::uint32_t index) {
  if (!params_.index) return;
  const Anchor& a = anchors_[index];
  if (a.embedding.size() != kEmbeddingDim || !tame(a.embedding)) {
    loose_.push_back(index);
    return;
  }
  std::vector<std::uint32_t>& mine = person_cells_[a.person];
  std::optional<std::uint32_t> nearest;
  double near = 0;
  for (std::uint32_t cell : mine) {
    const double d = distance(a.embedding, cells_[cell].centre);
    if (!nearest || d < near) nearest = cell, near = d;
  }
  const double own = length(a.embedding);
  if (!nearest || near > kJoinRadius) {
    const auto cell = static_cast<std::uint32_t>(cells_.size());
    cells_.push_back(Cell{a.person, {index}, {}, 0, own, own, 1, {}});
    append_lane(cells_.back().lanes, 0, a.embedding);
    set_centre(cell, a.embedding);
    mine.push_back(cell);
    measure(cell);
    return;
  }
  Cell& c = cells_[*nearest];
  append_lane(c.lanes, c.members.size(), a.embedding);
  c.members.push_back(index);
  c.max_norm = std::max(c.max_norm, own);
  c.radius = std::max(c.radius, near);
  measure(*nearest);
  if (c.members.size() < 2 * c.refreshed_at) return;
  std::vector<double> sum(kEmbeddingDim, 0.0);
  for (std::uint32_t m : c.members)
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) sum[i] += anchors_[m].embedding[i];
  std::vector<float> centre(kEmbeddingDim);
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) centre[i] = static_cast<float>(sum[i] / static_cast<double>(c.members.size()));
  c.centre_norm = length(centre);
  c.radius = 0;
  for (std::uint32_t m : c.members) c.radius = std::max(c.radius, distance(anchors_[m].embedding, centre));
  set_centre(*nearest, std::move(centre));
  c.refreshed_at = c.members.size();
  measure(*nearest);
}

// What a face of unit length may gain over its dot product with the centre
// at any member: the radius, and what rounding may add to both sums.
void FaceClusterer::measure(std::size_t cell) {
  const Cell& c = cells_[cell];
  bounds_[cell].slack = c.radius + kRounding * (c.centre_norm + c.max_norm);
}

std::vector<float> FaceClusterer::anchor_similarities(std::span<const float> embedding) const {
  std::vector<float> sims(anchors_.size());
  if (!all_full_length_ || embedding.size() != kEmbeddingDim) {
    for (std::size_t a = 0; a < anchors_.size(); ++a) sims[a] = similarity(anchors_[a].embedding, embedding);
    return sims;
  }
  if (params_.index) {
    for (std::uint32_t i : loose_) sims[i] = similarity(anchors_[i].embedding, embedding);
    std::vector<float> out;
    for (const Cell& c : cells_) {
      const auto at = blocks_of(c.lanes);
      out.resize(at.size() * kLanes);
      block_dots(at.data(), at.size(), embedding.data(), out.data());
      for (std::size_t j = 0; j < c.members.size(); ++j) sims[c.members[j]] = out[j];
    }
    return sims;
  }
  const auto at = blocks_of(lanes_);
  std::vector<float> all(at.size() * kLanes);
  block_dots(at.data(), at.size(), embedding.data(), all.data());
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sims.size()), sims.begin());
  return sims;
}

std::vector<FaceClusterer::Candidate> FaceClusterer::candidates(std::span<const float> embedding) const {
  std::vector<Coarse> q(kEmbeddingDim);
  const Rough rough = coarsen(embedding, kFaceTop, q.data());
  std::vector<double> sums(cells_.size());
  coarse_dots(q.data(), 1, coarse_.data(), 0, cells_.size(), sums.data(), cells_.size());
  return candidates(embedding, rough, sums.data());
}

// Whether no anchor at or below `bound` can change the decision, the best
// similarity found being `best`: such an anchor cannot rank first, cannot
// come second within the margin, and ranks below any second that does, so it
// cannot push that one out of the best either. Whatever else is found later
// (the anchors a batch adds) only raises the best, so it stays settled.
bool FaceClusterer::settled(float best, double bound) const {
  if (!(bound < best)) return false;
  float up = static_cast<float>(bound);
  if (up < bound) up = std::nextafter(up, std::numeric_limits<float>::infinity());
  return best - up >= params_.margin;  // a lower anchor leaves a difference at least this
}

std::vector<FaceClusterer::Candidate> FaceClusterer::candidates(std::span<const float> embedding,
                                                                const Rough& rough, const double* sums) const {
  const double floor = params_.anchor_similarity;
  std::vector<Candidate> out;
  // The best similarities met so far, highest first: once top_k of them are
  // in, an anchor below the last cannot rank.
  std::vector<float> best;
  const auto met = [&](std::uint32_t index, float sim) {
    out.push_back({index, sim});
    if (std::isnan(sim)) return;
    best.insert(std::upper_bound(best.begin(), best.end(), sim, std::greater<float>()), sim);
    if (best.size() > params_.top_k) best.pop_back();
  };
  for (std::uint32_t i : loose_) met(i, similarity(anchors_[i].embedding, embedding));
  if (cells_.empty()) return out;

  const double q = length(embedding);
  // The face and each centre are their rounded forms plus what those miss:
  // the dot product is at most the rounded forms' one plus each miss times
  // the other's length.
  const auto n = static_cast<std::uint32_t>(cells_.size());
  std::vector<double> bounds(n);
  std::uint32_t top = 0;
  double highest = -std::numeric_limits<double>::infinity();
  const CellBound* cell = bounds_.data();
  for (std::uint32_t k = 0; k < n; ++k) {
    const CellBound& b = cell[k];
    const double centre =
        rough.scale * b.scale * (sums[k] - rough.offset) + rough.kept * b.missed + rough.missed * b.norm;
    const double bound = centre + q * b.slack + 1e-6;
    bounds[k] = bound;
    if (bound > highest) highest = bound, top = k;
  }
  // A lone person's second counts as 0, so under a floor below 0 a second
  // person could leave a larger difference than none: only a floor of at
  // least 0 lets the best settle anything.
  const bool settles = floor >= 0;
  // A cell whose members cannot change the decision: below the floor, below
  // the top_k best found, or settled by the best found.
  const auto idle = [&](double bound) {
    if (bound < floor) return true;
    if (best.size() >= params_.top_k && bound < best.back()) return true;
    return settles && !best.empty() && best.front() >= floor && settled(best.front(), bound);
  };
  std::vector<float> sims;
  const auto open_cell = [&](std::uint32_t k) {
    const Cell& c = cells_[k];
    const auto blocks = blocks_of(c.lanes);
    sims.resize(blocks.size() * kLanes);
    block_dots(blocks.data(), blocks.size(), embedding.data(), sims.data());
    for (std::size_t j = 0; j < c.members.size(); ++j) met(c.members[j], sims[j]);
  };
  // The likeliest cell first: what it holds mostly leaves every other idle.
  if (idle(bounds[top])) return out;
  open_cell(top);
  struct Open {
    double bound;
    std::uint32_t cell;
  };
  std::vector<Open> open;
  // Most cells are idle by a plain comparison: below the floor or the top_k
  // best, or so far below the best that settled() holds with room to spare
  // for the rounding it does.
  double cut = best.size() >= params_.top_k ? std::max<double>(floor, best.back()) : floor;
  if (settles && !best.empty() && best.front() >= floor && params_.margin >= 0) {
    const double s = best.front(), m = params_.margin;
    cut = std::max(cut, s - m - 0x1p-20 * (std::fabs(s) + m + 2));
  }
  for (std::uint32_t k = 0; k < n; ++k)
    if (bounds[k] >= cut && k != top && !idle(bounds[k])) open.push_back({bounds[k], k});
  // Highest bound first, taken from a heap; the best found only grows, so a
  // cell left idle once stays so.
  const auto lower = [](const Open& a, const Open& b) { return a.bound < b.bound; };
  std::make_heap(open.begin(), open.end(), lower);
  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), lower);
    const Open o = open.back();
    open.pop_back();
    if (idle(o.bound)) break;  // the highest left: every other is idle too
    open_cell(o.cell);
  }
  return out;
}

bool FaceClusterer::indexable(std::span<const float> embedding) const {
  return params_.index && embedding.size() == kEmbeddingDim && tame(embedding) &&
         std::isfinite(params_.anchor_similarity);
}

std::vector<std::vector<FaceClusterer::Candidate>> FaceClusterer::batch_candidates(
    const std::vector<std::span<const float>>& faces) {
  std::vector<std::vector<Candidate>> out(faces.size());
  if (anchors_.empty() || params_.top_k == 0) return out;
  std::vector<std::size_t> indexed;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    if (indexable(faces[f])) {
      indexed.push_back(f);
      continue;
    }
    const std::vector<float> sims = anchor_similarities(faces[f]);
    for (std::size_t a = 0; a < sims.size(); ++a) out[f].push_back({static_cast<std::uint32_t>(a), sims[a]});
  }
  if (indexed.empty()) return out;
  // The pool shares the faces out, four at a time: each share meets every
  // centre (a pair of centres in cache while its faces meet it), then opens
  // its faces' cells.
  const std::size_t cells = cells_.size();
  std::vector<Coarse>& rows = scratch_rows_;
  std::vector<double>& sums = scratch_sums_;
  rows.resize(indexed.size() * kEmbeddingDim);
  sums.resize(indexed.size() * cells);
  std::vector<Rough> rough(indexed.size());
  constexpr std::size_t kQuad = 4;  // faces per row of the loop, as coarse_dots takes them
  const auto share = [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * kQuad, last = std::min(indexed.size(), end * kQuad);
    for (std::size_t r = first; r < last; ++r)
      rough[r] = coarsen(faces[indexed[r]], kFaceTop, rows.data() + r * kEmbeddingDim);
    coarse_dots(rows.data() + first * kEmbeddingDim, last - first, coarse_.data(), 0, cells,
                sums.data() + first * cells, cells);
    for (std::size_t r = first; r < last; ++r)
      out[indexed[r]] = candidates(faces[indexed[r]], rough[r], sums.data() + r * cells);
  };
  const std::size_t quads = (indexed.size() + kQuad - 1) / kQuad;
  // Small work is not worth handing out.
  if (indexed.size() * cells >= 4096) {
    compute::background_parallel_for(quads, share);
  } else {
    share(0, quads);
  }
  return out;
}

std::optional<Uuid> FaceClusterer::decide(std::span<const float> embedding, std::vector<Candidate> candidates,
                                          const Fresh& fresh) const {
  if (anchors_.empty() || params_.top_k == 0) return std::nullopt;
  const auto blocks = blocks_of(fresh.lanes);
  std::vector<float> sims(blocks.size() * kLanes);
  block_dots(blocks.data(), blocks.size(), embedding.data(), sims.data());
  for (std::size_t a = fresh.from; a < anchors_.size(); ++a)
    candidates.push_back({static_cast<std::uint32_t>(a), sims[a - fresh.from]});
  return choose(std::move(candidates));
}

void FaceClusterer::Fresh::add(std::span<const float> embedding) { append_lane(lanes, count++, embedding); }

void FaceClusterer::resolve() {
  if (incoming_.empty()) return;
  const std::vector<Pending> batch = std::exchange(incoming_, {});
  std::vector<std::span<const float>> faces;
  for (const Pending& p : batch) faces.emplace_back(p.embedding);
  std::vector<std::vector<Candidate>> found = batch_candidates(faces);
  Fresh fresh{anchors_.size()};
  for (std::size_t f = 0; f < batch.size(); ++f) {
    if (const auto person = decide(batch[f].embedding, std::move(found[f]), fresh)) {
      fresh.add(batch[f].embedding);
      append_anchor(batch[f].embedding, *person, false);
      queue_.push_back({false, batch[f].face, *person});
    } else {
      pending_.push_back(batch[f]);
    }
  }
  for (std::size_t a = fresh.from; a < anchors_.size(); ++a) index_anchor(static_cast<std::uint32_t>(a));
}

std::string ClusterError::display() const {
  switch (kind) {
    case Kind::dimension_mismatch:
      return fmt::format("embedding dimension mismatch: expected {}, got {}", expected, got);
    case Kind::not_configured: return "clusterer not configured";
    case Kind::failure: return "clusterer failure: " + text;
  }
  return {};
}

void FaceClusterer::seed(std::vector<float> embedding, const Uuid& person) {
  resolve();
  append_anchor(std::move(embedding), person);
}

namespace {
// Faces matched together at most: their dot products with the centres, and
// the comparisons of each with the anchors of the faces before it.
constexpr std::size_t kBatch = 256;
}  // namespace

Result<void, ClusterError> FaceClusterer::add(const Uuid& face, std::span<const float> embedding) {
  if (embedding.size() != kEmbeddingDim)
    return fail(ClusterError{ClusterError::Kind::dimension_mismatch, kEmbeddingDim, embedding.size()});
  std::vector<float> copy(embedding.begin(), embedding.end());
  if (params_.index) {
    incoming_.push_back({std::move(copy), face});
    if (incoming_.size() >= kBatch) resolve();
    return {};
  }
  if (const auto person = match_anchor(copy)) {
    append_anchor(std::move(copy), *person);
    queue_.push_back({false, face, *person});
  } else {
    pending_.push_back({std::move(copy), face});
  }
  return {};
}

std::optional<Uuid> FaceClusterer::match_anchor(std::span<const float> embedding) {
  resolve();
  if (anchors_.empty() || params_.top_k == 0) return std::nullopt;
  if (indexable(embedding)) return choose(candidates(embedding));
  const std::vector<float> sims = anchor_similarities(embedding);
  std::vector<Candidate> all(anchors_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = {static_cast<std::uint32_t>(i), sims[i]};
  return choose(std::move(all));
}

// The decision over every anchor that can rank, taken in anchor order as if
// all of them were there: the top_k best (an equal similarity after the
// earlier anchor), their persons at or above the floor, and the margin.
std::optional<Uuid> FaceClusterer::choose(std::vector<Candidate> candidates) const {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  struct Ranked {
    const Uuid* person;
    float sim;
  };
  std::vector<Ranked> top;
  top.reserve(params_.top_k + 1);
  for (const Candidate& c : candidates) {
    const float s = c.sim;
    std::size_t g = 0;
    while (g < top.size() && at_least(top[g].sim, s)) ++g;
    if (g >= params_.top_k) continue;
    top.insert(top.begin() + static_cast<std::ptrdiff_t>(g), Ranked{&anchors_[c.index].person, s});
    if (top.size() > params_.top_k) top.pop_back();
  }
  std::vector<Ranked> persons;
  for (const Ranked& c : top) {
    if (!(c.sim >= params_.anchor_similarity)) continue;
    bool seen = false;
    for (const Ranked& p : persons) seen = seen || *p.person == *c.person;
    if (!seen) persons.push_back(c);
  }
  if (persons.empty()) return std::nullopt;
  const float best = persons[0].sim;
  const float second = persons.size() > 1 ? persons[1].sim : 0.0f;
  if (best - second >= params_.margin) return *persons[0].person;
  return std::nullopt;
}

std::size_t FaceClusterer::root(std::size_t x) {
  while (parent_[x] != x) {
    parent_[x] = parent_[parent_[x]];
    x = parent_[x];
  }
  return x;
}

std::size_t FaceClusterer::flush() {
  resolve();
  if (pending_.empty()) return 0;
  while (parent_.size() < pending_.size()) parent_.push_back(parent_.size());
  for (std::size_t j = std::max<std::size_t>(processed_up_to_, 1); j < pending_.size(); ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      if (!(similarity(pending_[j].embedding, pending_[k].embedding) >= params_.link_similarity)) continue;
      const std::size_t rj = root(j), rk = root(k);
      if (rj != rk) parent_[rj] = rk;
    }
  }
  processed_up_to_ = pending_.size();

  // Groups keyed by their smallest member, in ascending order; members ascending.
  std::map<std::size_t, std::size_t> key_of_root;
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    const std::size_t r = root(j);
    const auto [it, fresh] = key_of_root.try_emplace(r, j);
    groups[it->second].push_back(j);
  }

  // Each member's candidates among the anchors before this flush, found at
  // once; those that earlier groups add are compared one by one.
  std::vector<std::span<const float>> faces(pending_.size());
  for (const auto& [key, members] : groups)
    if (members.size() >= params_.min_cluster_size)
      for (std::size_t m : members) faces[m] = pending_[m].embedding;
  std::vector<std::vector<Candidate>> found;
  if (params_.index) {
    std::vector<std::size_t> asked;
    std::vector<std::span<const float>> list;
    for (std::size_t m = 0; m < faces.size(); ++m)
      if (!faces[m].empty()) asked.push_back(m), list.push_back(faces[m]);
    auto some = batch_candidates(list);
    found.resize(pending_.size());
    for (std::size_t i = 0; i < asked.size(); ++i) found[asked[i]] = std::move(some[i]);
  }
  Fresh fresh{anchors_.size()};

  std::vector<bool> consumed(pending_.size(), false);
  std::size_t assigned = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < params_.min_cluster_size) continue;
    std::optional<Uuid> person;
    for (std::size_t m : members) {
      person = params_.index ? decide(pending_[m].embedding, std::move(found[m]), fresh)
                             : match_anchor(pending_[m].embedding);
      if (person) break;
    }
    const bool founded = !person;
    if (founded) person = Uuid::new_v4();
    bool first = true;
    for (std::size_t m : members) {
      if (params_.index) fresh.add(pending_[m].embedding);
      append_anchor(pending_[m].embedding, *person, !params_.index);
      queue_.push_back({founded && first, pending_[m].face, *person});
      consumed[m] = true;
      first = false;
      ++assigned;
    }
  }

  if (params_.index)
    for (std::size_t a = fresh.from; a < anchors_.size(); ++a) index_anchor(static_cast<std::uint32_t>(a));

  std::vector<Pending> rest;
  std::vector<std::size_t> new_index(pending_.size(), 0);
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    if (consumed[j]) continue;
    new_index[j] = rest.size();
    kept.push_back(j);
    rest.push_back(std::move(pending_[j]));
  }
  std::vector<std::size_t> parent(rest.size());
  for (std::size_t i = 0; i < kept.size(); ++i) parent[i] = new_index[root(kept[i])];
  pending_ = std::move(rest);
  parent_ = std::move(parent);
  processed_up_to_ = pending_.size();
  return assigned;
}

std::vector<ClusterAssignment> FaceClusterer::take_assignments() {
  resolve();
  return std::exchange(queue_, {});
}

void FaceClusterer::requeue(std::vector<ClusterAssignment> front) {
  front.insert(front.end(), queue_.begin(), queue_.end());
  queue_ = std::move(front);
}

}  // namespace vornelic::faces::cluster
