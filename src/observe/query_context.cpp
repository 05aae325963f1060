/*
 * Keeps the settings of a body-state computation in a QueryContext and hands out copies of a
 * process-wide default. Each context's settings.model_selection must point at that context's own
 * models, so every constructor, assignment and init aims it there again after copying. The
 * set-bits array records which settings were given explicitly and is kept with no trailing zero
 * bytes. Deflector lists and the route policy are only borrowed: the default's list and a static
 * Sun entry outlive any context that points into them.
 */
#include "observe/query_context.h"

#include <cmath>
#include <mutex>
#include <new>
#include <utility>

#include "observe/observe_constants.h"
#include "runtime/ephemeris_runtime.h"

namespace velmor {
namespace {

// Bit numbers at or above 2^61 are refused as invalid arguments (-1); smaller ones still meet the
// byte cap below, which answers -2 instead.
constexpr std::uint64_t kSetBitLimit = std::uint64_t{1} << 61;
// Callers use bits 2, 3 and 5; 1 MiB of bits is far beyond any use and bounds what a bad n can ask for.
constexpr std::uint64_t kSetBitsMaxBytes = std::uint64_t{1} << 20;

// The process-wide default is built on the first call of default_context, a function-local static,
// so it is constructed once even with concurrent first callers; its mutex serializes the copies
// taken from it.
struct DefaultContext {
  QueryContext context;
  std::vector<DeflectorEntry> deflectors;  // empty in this system
  std::mutex mutex;
  DefaultContext() { query_context_init(&context); }
};

DefaultContext& default_context() {
  static DefaultContext instance;
  return instance;
}

}  // namespace

QueryContext::QueryContext(const QueryContext& other) : set_bits(other.set_bits) { copy_settings(other); }

// Only set_bits can be moved; every other field is copied from other, with the model-selection
// pointer aimed at this object's models rather than other's.
QueryContext::QueryContext(QueryContext&& other) noexcept : set_bits(std::move(other.set_bits)) {
  copy_settings(other);
}

QueryContext& QueryContext::operator=(const QueryContext& other) {
  if (this == &other) return *this;
  set_bits = other.set_bits;  // first: if it throws, *this is unchanged
  copy_settings(other);
  return *this;
}

QueryContext& QueryContext::operator=(QueryContext&& other) noexcept {
  if (this == &other) return *this;
  set_bits = std::move(other.set_bits);
  copy_settings(other);
  return *this;
}

void QueryContext::copy_settings(const QueryContext& other) {
  models = other.models;
  settings = other.settings;
  // The settings copied above still point at other.models; without this line the copy would read
  // the source's selection and dangle once the source is destroyed.
  settings.model_selection = &models;
  delta_t_model = other.delta_t_model;
  delta_t_ephemeris = other.delta_t_ephemeris;
  observer_body = other.observer_body;
  route_center_body = other.route_center_body;
  policy_key = other.policy_key;
  policy = other.policy;
}

void model_selection_init(ModelSelection* out) {
  if (out != nullptr) *out = ModelSelection{};
}

void observe_settings_init(ObserveSettings* out) {
  if (out != nullptr) *out = ObserveSettings{};
}

void query_context_init(QueryContext* out) {
  if (out == nullptr) return;
  out->set_bits.clear();
  model_selection_init(&out->models);
  observe_settings_init(&out->settings);
  // This must follow observe_settings_init, which leaves the pointer null.
  out->settings.model_selection = &out->models;
  out->delta_t_model = 0;
  out->delta_t_ephemeris = 0;
  out->observer_body = 399;
  out->route_center_body = 10;
  out->policy_key = 0;
  out->policy = runtime_find_policy(0);
}

void clear_deflector_entry(DeflectorEntry* entry) {
  if (entry != nullptr) *entry = DeflectorEntry{};
}

StatusCode copy_default_query_context(QueryContext* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  // A bad_alloc from copying the set bits becomes -2, and because operator= copies them first, out
  // is unchanged then.
  try {
    DefaultContext& d = default_context();
    std::lock_guard<std::mutex> lock(d.mutex);
    *out = d.context;
    // The copy already aimed the model selection at out's own models; only the deflector pointer
    // is filled here, borrowing the default's storage rather than copying it.
    out->settings.deflectors = d.deflectors.empty() ? nullptr : d.deflectors.data();
    out->settings.deflector_count = d.deflectors.size();
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

StatusCode query_context_set_bodies(QueryContext* context, std::int32_t observer, std::int32_t route_center) {
  if (context == nullptr) return kStatusInvalidArgument;
  context->observer_body = observer;
  context->route_center_body = route_center;
  // Offsets given for the previous observer are dropped together: option 0x100, all nine offset
  // values, and their explicit bits 2 and 3.
  context->settings.options &= ~std::uint32_t{0x100};
  for (double& v : context->settings.observer_offsets) v = 0.0;
  set_bits_clear(context, 2);
  set_bits_clear(context, 3);
  return kStatusOk;
}

StatusCode query_context_set_default_deflectors(QueryContext* context) {
  if (context == nullptr) return kStatusInvalidArgument;
  // The entry is static, so the borrowed pointer stored below stays valid for the process.
  static const DeflectorEntry sun{kSunBody, kSunSchwarzschildRadiusAu, 0.0};
  // The bit first: without it the list would be ignored and every apparent place refused later.
  const StatusCode status = set_bits_set(context, 5);
  if (status != kStatusOk) return status;
  // These fields are reached only once bit 5 is stored, so a -2 leaves the deflector fields
  // untouched.
  context->settings.deflector_index = 0;
  context->settings.deflectors = &sun;
  context->settings.deflector_count = 1;
  return kStatusOk;
}

StatusCode set_bits_set(QueryContext* context, std::uint64_t n) {
  if (context == nullptr || n >= kSetBitLimit) return kStatusInvalidArgument;
  // For example, n = 5 gives byte 0 and mask 0x20, growing an empty array to one byte; n = 13
  // gives byte 1 with the same mask; n = 8,388,608 gives byte 2^20 and is refused with -2.
  const std::uint64_t byte = n / 8;
  if (byte >= kSetBitsMaxBytes) return kStatusOutOfMemory;
  std::vector<std::uint8_t>& bits = context->set_bits;
  if (bits.size() < byte + 1) {
    try {
      // New bytes start at zero, and a failed resize leaves the vector as it was.
      bits.resize(static_cast<std::size_t>(byte + 1), 0);
    } catch (...) {
      return kStatusOutOfMemory;
    }
  }
  bits[static_cast<std::size_t>(byte)] |= static_cast<std::uint8_t>(1u << (n % 8));
  return kStatusOk;
}

void set_bits_clear(QueryContext* context, std::uint64_t n) {
  if (context == nullptr || n >= kSetBitLimit) return;
  std::vector<std::uint8_t>& bits = context->set_bits;
  const std::uint64_t byte = n / 8;
  // Clearing never grows the array, since a bit beyond it is already clear.
  if (byte >= bits.size()) return;
  // Trailing zero bytes are then popped, so clearing bit 5 of {0x20} leaves an empty array.
  bits[static_cast<std::size_t>(byte)] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
}

bool set_bits_test(const QueryContext* context, std::uint64_t n) {
  if (context == nullptr || n >= kSetBitLimit) return false;
  const std::uint64_t byte = n / 8;
  if (byte >= context->set_bits.size()) return false;
  // For example, bits {0x00, 0x20} with n = 13 shift byte 1 right by 5, giving 1.
  return (context->set_bits[static_cast<std::size_t>(byte)] >> (n % 8)) & 1u;
}

bool state9_is_finite(const StateVector& s) {
  const double v[9] = {s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y,
                       s.velocity.z, s.acceleration.x, s.acceleration.y, s.acceleration.z};
  for (const double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace velmor
