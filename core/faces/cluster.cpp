#include "core/faces/cluster.h"

#include <cmath>
#include <fmt/format.h>
#include <cstring>
#include <map>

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
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Dot products of `q` with the anchors of `blocks` consecutive blocks, in index
// order per lane; separate multiply and add (the build never contracts them).
__attribute__((target_clones("avx2", "default")))
void block_dots(const float* lanes, std::size_t blocks, const float* q, float* out) {
  std::size_t b = 0;
  // Two blocks at once keep two independent chains of additions in flight.
  for (; b + 2 <= blocks; b += 2) {
    const float* x = lanes + b * kEmbeddingDim * kLanes;
    const float* y = x + kEmbeddingDim * kLanes;
    Lanes ax = {0, 0, 0, 0, 0, 0, 0, 0}, ay = ax;
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
      Lanes vx, vy;
      std::memcpy(&vx, x + i * kLanes, sizeof vx);
      std::memcpy(&vy, y + i * kLanes, sizeof vy);
      const Lanes qi = Lanes{} + q[i];
      ax = ax + vx * qi;
      ay = ay + vy * qi;
    }
    std::memcpy(out + b * kLanes, &ax, sizeof ax);
    std::memcpy(out + (b + 1) * kLanes, &ay, sizeof ay);
  }
  for (; b < blocks; ++b) {
    const float* x = lanes + b * kEmbeddingDim * kLanes;
    Lanes ax = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
      Lanes vx;
      std::memcpy(&vx, x + i * kLanes, sizeof vx);
      ax = ax + vx * (Lanes{} + q[i]);
    }
    std::memcpy(out + b * kLanes, &ax, sizeof ax);
  }
}

}  // namespace

void FaceClusterer::append_anchor(std::vector<float> embedding, const Uuid& person) {
  if (embedding.size() != kEmbeddingDim) all_full_length_ = false;
  const std::size_t n = anchors_.size();
  if (n % kLanes == 0) lanes_.resize(lanes_.size() + kEmbeddingDim * kLanes, 0.0f);
  if (embedding.size() == kEmbeddingDim) {
    float* block = lanes_.data() + (n / kLanes) * kEmbeddingDim * kLanes;
    for (std::size_t i = 0; i < kEmbeddingDim; ++i) block[i * kLanes + n % kLanes] = embedding[i];
  }
  anchors_.push_back({std::move(embedding), person});
}

std::vector<float> FaceClusterer::anchor_similarities(std::span<const float> embedding) const {
  std::vector<float> sims(anchors_.size());
  if (!all_full_length_ || embedding.size() != kEmbeddingDim) {
    for (std::size_t a = 0; a < anchors_.size(); ++a) sims[a] = similarity(anchors_[a].embedding, embedding);
    return sims;
  }
  std::vector<float> all((anchors_.size() + kLanes - 1) / kLanes * kLanes);
  block_dots(lanes_.data(), all.size() / kLanes, embedding.data(), all.data());
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(sims.size()), sims.begin());
  return sims;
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
  append_anchor(std::move(embedding), person);
}

Result<void, ClusterError> FaceClusterer::add(const Uuid& face, std::span<const float> embedding) {
  if (embedding.size() != kEmbeddingDim)
    return fail(ClusterError{ClusterError::Kind::dimension_mismatch, kEmbeddingDim, embedding.size()});
  std::vector<float> copy(embedding.begin(), embedding.end());
  if (const auto person = match_anchor(copy)) {
    append_anchor(std::move(copy), *person);
    queue_.push_back({false, face, *person});
  } else {
    pending_.push_back({std::move(copy), face});
  }
  return {};
}

std::optional<Uuid> FaceClusterer::match_anchor(std::span<const float> embedding) const {
  if (anchors_.empty() || params_.top_k == 0) return std::nullopt;
  struct Candidate {
    const Uuid* person;
    float sim;
  };
  std::vector<Candidate> top;
  top.reserve(params_.top_k + 1);
  const std::vector<float> sims = anchor_similarities(embedding);
  for (std::size_t index = 0; index < anchors_.size(); ++index) {
    const Anchor& a = anchors_[index];
    const float s = sims[index];
    // After the entries that are at least as similar: the earlier anchor wins a tie.
    std::size_t g = 0;
    while (g < top.size() && at_least(top[g].sim, s)) ++g;
    if (g >= params_.top_k) continue;
    top.insert(top.begin() + static_cast<std::ptrdiff_t>(g), Candidate{&a.person, s});
    if (top.size() > params_.top_k) top.pop_back();
  }
  std::vector<Candidate> persons;
  for (const Candidate& c : top) {
    if (!(c.sim >= params_.anchor_similarity)) continue;
    bool seen = false;
    for (const Candidate& p : persons) seen = seen || *p.person == *c.person;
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

  std::vector<bool> consumed(pending_.size(), false);
  std::size_t assigned = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < params_.min_cluster_size) continue;
    std::optional<Uuid> person;
    for (std::size_t m : members) {
      person = match_anchor(pending_[m].embedding);
      if (person) break;
    }
    const bool founded = !person;
    if (founded) person = Uuid::new_v4();
    bool first = true;
    for (std::size_t m : members) {
      append_anchor(pending_[m].embedding, *person);
      queue_.push_back({founded && first, pending_[m].face, *person});
      consumed[m] = true;
      first = false;
      ++assigned;
    }
  }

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

std::vector<ClusterAssignment> FaceClusterer::take_assignments() { return std::exchange(queue_, {}); }

void FaceClusterer::requeue(std::vector<ClusterAssignment> front) {
  front.insert(front.end(), queue_.begin(), queue_.end());
  queue_ = std::move(front);
}

}  // namespace vornelic::faces::cluster
