/*
 * Manages the lifetime of an EphemerisEvaluator. A move hands the blobs, the body map and the
 * route data to the destination and leaves the source with no blobs. Move assignment and the
 * destructor first pass the destination's own blobs through reset_ephemeris_evaluator, which is
 * the only place here where blobs reach `release`. destroy_ephemeris_evaluator only frees
 * container storage, so release_evaluator runs reset, then destroy, then delete, and the
 * destructor's reset then finds nothing left to release.
 */
#include "sources/ephemeris_evaluator.h"

#include <new>
#include <utility>

namespace velmor {

// Feeds the four bytes of the id into FNV-1a, lowest byte first; a negative id is hashed through
// its two's-complement bit pattern.
std::size_t BodyIdHash::operator()(std::int32_t body) const noexcept {
  // FNV-1a 64: offset basis 14695981039346656037, prime 1099511628211.
  std::uint64_t h = 14695981039346656037ull;
  const std::uint32_t bits = static_cast<std::uint32_t>(body);
  for (int i = 0; i < 4; ++i) {
    h ^= (bits >> (8 * i)) & 0xFFu;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

EphemerisEvaluator::EphemerisEvaluator(EphemerisEvaluator&& other) noexcept
    : reserved(other.reserved),
      method_kind(other.method_kind),
      position(other.position),
      velocity(other.velocity),
      position_velocity(other.position_velocity),
      acceleration(other.acceleration),
      state(other.state),
      blobs(std::move(other.blobs)),
      body_blob_index(std::move(other.body_blob_index)),
      route_data(std::move(other.route_data)),
      data_size(other.data_size),
      release(other.release) {
  // A moved-from vector or map is only "valid but unspecified"; the source must hold nothing it could release.
  other.blobs.clear();
  other.body_blob_index.clear();
  other.data_size = 0;
}

EphemerisEvaluator& EphemerisEvaluator::operator=(EphemerisEvaluator&& other) noexcept {
  // Without this check, the reset below would release the very blobs that are about to be taken
  // over.
  if (this == &other) return *this;
  reset_ephemeris_evaluator(this);
  reserved = other.reserved;
  method_kind = other.method_kind;
  position = other.position;
  velocity = other.velocity;
  position_velocity = other.position_velocity;
  acceleration = other.acceleration;
  state = other.state;
  blobs = std::move(other.blobs);
  body_blob_index = std::move(other.body_blob_index);
  route_data = std::move(other.route_data);
  data_size = other.data_size;
  release = other.release;
  other.blobs.clear();
  other.body_blob_index.clear();
  other.data_size = 0;
  return *this;
}

EphemerisEvaluator::~EphemerisEvaluator() { reset_ephemeris_evaluator(this); }

void init_ephemeris_evaluator(EphemerisEvaluator* e) {
  if (e == nullptr) return;
  *e = EphemerisEvaluator{};  // the move assignment releases what e held
}

void reset_ephemeris_evaluator(EphemerisEvaluator* e) {
  if (e == nullptr) return;
  if (e->release != nullptr) {
    for (void* blob : e->blobs) {
      if (blob != nullptr) e->release(blob);
    }
  }
  e->blobs.clear();
  e->body_blob_index.clear();
  e->route_data.reset();
  e->data_size = 0;
}

void destroy_ephemeris_evaluator(EphemerisEvaluator* e) {
  if (e == nullptr) return;
  e->route_data.reset();
  // Swapping with an empty temporary frees the capacity, which clear() would keep.
  std::vector<void*>().swap(e->blobs);
  decltype(e->body_blob_index)().swap(e->body_blob_index);
}

void delete_ephemeris_evaluator(EphemerisEvaluator* e, std::uint32_t flags) {
  if (e == nullptr) return;
  destroy_ephemeris_evaluator(e);
  // Any other flags value leaves the object in place with its containers emptied and its route
  // data dropped.
  if ((flags & 1u) != 0) delete e;
}

void release_evaluator(EphemerisEvaluator* e) {
  if (e == nullptr) return;
  reset_ephemeris_evaluator(e);
  delete_ephemeris_evaluator(e, 1u);
}

EphemerisEvaluator* new_ephemeris_evaluator() { return new (std::nothrow) EphemerisEvaluator(); }

}  // namespace velmor
