/*
 * Carries one failure as a kind plus the payload that belongs to it, so that callers can branch on
 * the kind and still show the full cause. The static functions build it and display() turns it
 * into text. The face pass decides by kind whether to retry a write, mark one asset as failed or
 * end altogether, so a new kind needs a decision there too.
 */
#pragma once
// The error of the face analysis and of the face pass's catalog writes.
#include <string>
#include <variant>

#include "core/faces/face_vec.h"
#include "core/faces/model_error.h"
#include "core/library/db/error.h"
#include "core/util/io_error.h"
#include "core/util/uuid.h"

namespace vornelic::faces {

struct FaceError {
  enum class Kind { database, detector, embedder, face_vec, image_decode, alignment, io, stopped };
  // A default-made error reads as a database error with an empty cause.
  Kind kind = Kind::database;
  library::db::DbError db{};
  ModelError model{};
  face_vec::FaceVecError vec{};
  Uuid asset{};
  std::string text{};  // image_decode: the cause; stopped: the job error's text
  IoError io{};

  static FaceError database(library::db::DbError e) { return FaceError{.kind = Kind::database, .db = std::move(e)}; }
  // Detector and embedder share the model field; the kind alone tells which of the two failed.
  static FaceError detector(ModelError e) { return FaceError{.kind = Kind::detector, .model = std::move(e)}; }
  static FaceError embedder(ModelError e) { return FaceError{.kind = Kind::embedder, .model = std::move(e)}; }
  static FaceError vector(face_vec::FaceVecError e) { return FaceError{.kind = Kind::face_vec, .vec = std::move(e)}; }
  static FaceError image_decode(const Uuid& asset, std::string cause) {
    return FaceError{.kind = Kind::image_decode, .asset = asset, .text = std::move(cause)};
  }
  static FaceError alignment(const Uuid& asset) { return FaceError{.kind = Kind::alignment, .asset = asset}; }
  static FaceError io_error(IoError e) { return FaceError{.kind = Kind::io, .io = std::move(e)}; }
  static FaceError stopped(std::string job_error) { return FaceError{.kind = Kind::stopped, .text = std::move(job_error)}; }

  // Reads only the fields that the kind's own function filled in; the others hold their defaults.
  std::string display() const {
    switch (kind) {
      case Kind::database: return "database error: " + db.display();
      case Kind::detector: return "detector error: " + model.display();
      case Kind::embedder: return "embedder error: " + model.display();
      case Kind::face_vec: return "face_vec error: " + vec.display();
      case Kind::image_decode: return "image decode failed for " + asset.to_string() + ": " + text;
      case Kind::alignment: return "alignment failed for asset " + asset.to_string() + " (degenerate landmarks)";
      case Kind::io: return "io error: " + io.display();
      case Kind::stopped: return "face analysis stopped: " + text;
    }
    // Reached only by a value outside the enum. With no default case above, compilers can warn
    // when a new kind is not handled.
    return {};
  }
};

}  // namespace vornelic::faces
