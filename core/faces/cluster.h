#pragma once
// Incremental clustering of the faces of one face pass. Faces that already had a
// person are anchors; a new face that clearly matches one anchor's person joins
// it at once, the others wait until a flush links them among themselves and
// each group joins the person one of its members matches or founds a new one.
// Every decision is queued for the pass to store. Similarities are dot products
// summed in index order, so ties and thresholds fall the same way everywhere.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::faces::cluster {

struct ClusterAssignment {
  bool new_person = false;
  Uuid face_id;
  Uuid person_id;
  bool operator==(const ClusterAssignment&) const = default;
};

struct ClusterError {
  enum class Kind { dimension_mismatch, not_configured, failure };
  Kind kind = Kind::dimension_mismatch;
  std::uint64_t expected = 0, got = 0;
  std::string text{};
  std::string display() const;
};

struct ClusterParams {
  std::uint32_t top_k = 5;
  std::uint32_t min_cluster_size = 1;
  float anchor_similarity = 0.5f;
  float margin = 0.1f;
  float link_similarity = 0.55f;
  // Anchors grouped per person into cells whose bounds spare most dot
  // products; off, every anchor is compared (the same decisions, slower).
  bool index = true;
};

class FaceClusterer {
 public:
  explicit FaceClusterer(ClusterParams params = {}) : params_(params) {}

  // An anchor of a stored face; queues nothing.
  void seed(std::vector<float> embedding, const Uuid& person);
  // With the index, a face is matched when something next looks at the
  // clusterer or a batch has gathered, with the decision it had at once: the
  // faces of a batch meet the anchors before it all together, and each then
  // the anchors its batch added before it.
  [[nodiscard]] Result<void, ClusterError> add(const Uuid& face, std::span<const float> embedding);
  std::optional<Uuid> match_anchor(std::span<const float> embedding);
  // Groups every pending face; the number assigned.
  std::size_t flush();
  std::vector<ClusterAssignment> take_assignments();
  // Puts assignments that could not be stored back before the queued ones.
  void requeue(std::vector<ClusterAssignment> front);

  std::size_t anchor_count() {
    resolve();
    return anchors_.size();
  }
  std::size_t pending_count() {
    resolve();
    return pending_.size();
  }

 private:
  struct Anchor {
    std::vector<float> embedding;
    Uuid person;
  };
  struct Pending {
    std::vector<float> embedding;
    Uuid face;
  };
  // A person's anchors near one centre: no member is further from it than
  // `radius`, so a face's similarity to any member is at most its dot product
  // with the centre plus its length times the radius.
  struct Cell {
    Uuid person;
    std::vector<std::uint32_t> members;  // anchor indices, ascending
    std::vector<float> lanes;            // the members' values, eight side by side as in lanes_
    double radius = 0;
    double centre_norm = 0;
    double max_norm = 0;  // the longest member
    std::size_t refreshed_at = 1;
    std::vector<float> centre;
  };
  // What a cell's bound needs, side by side for all cells: the centre
  // rounded as coarse_ holds it (its scale, the length of what the rounding
  // misses), its length, and what a face of unit length may gain over its
  // dot product with the centre at any member (see measure()).
  struct CellBound {
    double scale = 0, missed = 0, norm = 0, slack = 0;
  };
  // A vector as scale x its rounded form, with the lengths of what the
  // rounding misses and of what it keeps, and what the centres' offset adds
  // to a face's sums.
  struct Rough {
    double scale = 0, missed = 0, kept = 0, offset = 0;
  };
  static Rough coarsen(std::span<const float> v, double top, std::int8_t* out);
  struct Candidate {
    std::uint32_t index;
    float sim;
  };

  std::size_t root(std::size_t x);
  // Matches the faces added since the last time, in order.
  void resolve();
  void append_anchor(std::vector<float> embedding, const Uuid& person, bool index = true);
  void index_anchor(std::uint32_t index);
  void measure(std::size_t cell);
  void set_centre(std::size_t cell, std::vector<float> centre);
  std::optional<Uuid> choose(std::vector<Candidate> candidates) const;
  // A face the cells can bound.
  bool indexable(std::span<const float> embedding) const;
  // The similarity of `embedding` to every anchor, in anchor order.
  std::vector<float> anchor_similarities(std::span<const float> embedding) const;
  // Every anchor that can rank among the best: each one whose similarity
  // reaches the floor or a fifth-best already found, with its exact similarity.
  std::vector<Candidate> candidates(std::span<const float> embedding) const;
  // The same from the face rounded and its sums with every rounded centre.
  std::vector<Candidate> candidates(std::span<const float> embedding, const Rough& rough, const double* sums) const;
  // The candidates of many faces among the anchors there are now, found at
  // once on the background pool.
  std::vector<std::vector<Candidate>> batch_candidates(const std::vector<std::span<const float>>& faces);
  // The anchors a batch adds, after those its candidates were found among,
  // side by side as in lanes_.
  struct Fresh {
    std::size_t from;
    std::vector<float> lanes{};
    std::size_t count = 0;
    void add(std::span<const float> embedding);
  };
  // The decision with the candidates among the anchors before the fresh ones
  // and every fresh one compared.
  std::optional<Uuid> decide(std::span<const float> embedding, std::vector<Candidate> candidates,
                             const Fresh& fresh) const;
  bool settled(float best, double bound) const;

  ClusterParams params_;
  std::vector<Anchor> anchors_;
  // The anchors' values again, eight anchors side by side (value i of anchor
  // 8b + l at [b][i][l]): eight dot products at once, each still summed in
  // index order, so every similarity is the one the plain loop gives. Kept
  // without the index only; with it, each cell keeps its members so.
  std::vector<float> lanes_;
  bool all_full_length_ = true;
  std::vector<Cell> cells_;
  // The cells' centres rounded to small integers, one after another.
  std::vector<std::uint8_t> coarse_;
  std::vector<CellBound> bounds_;
  std::vector<std::int8_t> scratch_rows_;
  std::vector<double> scratch_sums_;
  std::map<Uuid, std::vector<std::uint32_t>> person_cells_;
  // Anchors no cell can bound (another length, values not finite or huge):
  // compared one by one.
  std::vector<std::uint32_t> loose_;
  std::vector<Pending> pending_;
  std::vector<Pending> incoming_;  // added, not matched yet
  std::vector<std::size_t> parent_;
  std::size_t processed_up_to_ = 0;
  std::vector<ClusterAssignment> queue_;
};

}  // namespace vornelic::faces::cluster
