#include "zodi-core/src/frame.hpp"

#include <limits>

namespace zodi_core::frame {

namespace {

// Room reserved up front is capped: reservation is only an optimisation, and
// a reader handed an absurd atom count must not make the builder request
// terabytes before the first frame arrives. Lists still grow past the cap
// when frames really are that large.
constexpr size_t kMaxReserve = size_t{1} << 24;

size_t room(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return kMaxReserve;
  const size_t p = a * b;
  return p < kMaxReserve ? p : kMaxReserve;
}

template <class T>
void ensure(std::vector<T>& v, size_t n) {
  if (v.capacity() < n) v.reserve(n);
}

}  // namespace

FrameChunkBuilder::FrameChunkBuilder(size_t n_atoms, size_t max_frames) : n_atoms_(n_atoms) {
  // Room for a full chunk of what is collected by default (positions, cells,
  // times). Velocity, force and lambda lists are off by default; reset
  // reserves them once a consumer switches them on, so a builder that never
  // collects them does not hold two unused per-atom lists.
  coords_.reserve(room(n_atoms, max_frames));
  boxes_.reserve(room(1, max_frames));
  time_.reserve(room(1, max_frames));
}

void FrameChunkBuilder::reset(size_t n_atoms, size_t max_frames) {
  n_atoms_ = n_atoms;
  coords_.clear();
  boxes_.clear();
  time_.clear();
  velocities_.clear();
  forces_.clear();
  lambda_.clear();
  n_frames_ = 0;
  have_time_ = have_velocities_ = have_forces_ = have_lambda_ = false;
  const size_t per_atom = room(n_atoms, max_frames);
  const size_t per_frame = room(1, max_frames);
  ensure(coords_, per_atom);
  if (collect_box) ensure(boxes_, per_frame);
  if (collect_time) ensure(time_, per_frame);
  if (collect_lambda) ensure(lambda_, per_frame);
  if (collect_velocities) ensure(velocities_, per_atom);
  if (collect_forces) ensure(forces_, per_atom);
}

std::span<Vec4f> FrameChunkBuilder::start_frame(const CellBox& cell, std::optional<float> time) {
  const size_t k = n_frames_;
  n_frames_ = k + 1;
  if (collect_box) boxes_.push_back(cell);
  if (collect_time) {
    if (time) {
      time_.push_back(*time);
      have_time_ = true;
    } else {
      time_.push_back(0.0f);
    }
  }
  const size_t end = (k + 1) * n_atoms_;
  if (coords_.size() < end) coords_.resize(end, Vec4f{0.0f, 0.0f, 0.0f, 0.0f});
  return std::span<Vec4f>(coords_).subspan(k * n_atoms_, n_atoms_);
}

ZStatus FrameChunkBuilder::set_frame_extras(std::optional<std::span<const Vec3f>> velocities,
                                            std::optional<std::span<const Vec3f>> forces,
                                            std::optional<float> lambda) {
  if (n_frames_ == 0)
    return Err(ZodiError::Parse("frame extras require an active frame in the chunk builder"));
  if (collect_velocities) {
    if (velocities) {
      if (velocities->size() != n_atoms_)
        return Err(ZodiError::Parse("frame chunk velocity buffer size mismatch"));
      velocities_.insert(velocities_.end(), velocities->begin(), velocities->end());
      have_velocities_ = true;
    } else {
      velocities_.resize(velocities_.size() + n_atoms_, Vec3f{0.0f, 0.0f, 0.0f});
    }
  }
  if (collect_forces) {
    if (forces) {
      if (forces->size() != n_atoms_) return Err(ZodiError::Parse("frame chunk force buffer size mismatch"));
      forces_.insert(forces_.end(), forces->begin(), forces->end());
      have_forces_ = true;
    } else {
      forces_.resize(forces_.size() + n_atoms_, Vec3f{0.0f, 0.0f, 0.0f});
    }
  }
  if (collect_lambda) {
    if (lambda) {
      lambda_.push_back(*lambda);
      have_lambda_ = true;
    } else {
      lambda_.push_back(0.0f);
    }
  }
  return {};
}

ZResult<FrameChunk> FrameChunkBuilder::finish_take() {
  if (coords_.size() != n_frames_ * n_atoms_) return Err(ZodiError::Parse("frame chunk buffer size mismatch"));
  if (collect_box && boxes_.size() != n_frames_)
    return Err(ZodiError::Parse("frame chunk box buffer size mismatch"));
  if (have_time_ && collect_time && time_.size() != n_frames_)
    return Err(ZodiError::Parse("frame chunk time buffer size mismatch"));
  if (collect_velocities && velocities_.size() != coords_.size())
    return Err(ZodiError::Parse("frame chunk velocity buffer size mismatch"));
  if (collect_forces && forces_.size() != coords_.size())
    return Err(ZodiError::Parse("frame chunk force buffer size mismatch"));
  if (collect_lambda && lambda_.size() != n_frames_)
    return Err(ZodiError::Parse("frame chunk lambda buffer size mismatch"));

  FrameChunk c;
  c.coords = std::move(coords_);
  coords_ = {};
  if (collect_box) {
    c.box = std::move(boxes_);
    boxes_ = {};
  }
  if (have_time_ && collect_time) {
    c.time_ps = std::move(time_);
    time_ = {};
  }
  if (collect_velocities && have_velocities_) {
    c.velocities = std::move(velocities_);
    velocities_ = {};
  }
  if (collect_forces && have_forces_) {
    c.forces = std::move(forces_);
    forces_ = {};
  }
  if (collect_lambda && have_lambda_) {
    c.lambda = std::move(lambda_);
    lambda_ = {};
  }
  c.n_atoms = n_atoms_;
  c.n_frames = n_frames_;
  n_frames_ = 0;
  have_time_ = have_velocities_ = have_forces_ = have_lambda_ = false;
  return c;
}

void FrameChunkBuilder::reclaim(FrameChunk chunk) {
  n_atoms_ = chunk.n_atoms;
  coords_ = std::move(chunk.coords);
  // An empty cell list is kept only when it brings more room than ours.
  if (!chunk.box.empty() || chunk.box.capacity() > boxes_.capacity()) boxes_ = std::move(chunk.box);
  if (chunk.time_ps) time_ = std::move(*chunk.time_ps);
  if (chunk.velocities) velocities_ = std::move(*chunk.velocities);
  if (chunk.forces) forces_ = std::move(*chunk.forces);
  if (chunk.lambda) lambda_ = std::move(*chunk.lambda);
  coords_.clear();
  boxes_.clear();
  time_.clear();
  velocities_.clear();
  forces_.clear();
  lambda_.clear();
  n_frames_ = 0;
  have_time_ = have_velocities_ = have_forces_ = have_lambda_ = false;
}

}  // namespace zodi_core::frame
