#include "core/faces/cluster.h"

#include <cmath>
#include <fmt/format.h>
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

}  // namespace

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
  anchors_.push_back({std::move(embedding), person});
}

Result<void, ClusterError> FaceClusterer::add(const Uuid& face, std::span<const float> embedding) {
  if (embedding.size() != kEmbeddingDim)
    return fail(ClusterError{ClusterError::Kind::dimension_mismatch, kEmbeddingDim, embedding.size()});
  std::vector<float> copy(embedding.begin(), embedding.end());
  if (const auto person = match_anchor(copy)) {
    anchors_.push_back({std::move(copy), *person});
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
  for (const Anchor& a : anchors_) {
    const float s = similarity(a.embedding, embedding);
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
      anchors_.push_back({pending_[m].embedding, *person});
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
