#include <stdexcept>

#include "python/methods.h"
#include "python/status_messages.h"

namespace velmor::python {

std::unique_ptr<BaziNativeContext> make_native_context(std::int32_t earth_palace_mode,
                                                       std::int32_t qiyun_direction_mode,
                                                       std::int32_t qiyun_time_model,
                                                       std::int32_t dayun_boundary_model,
                                                       const std::vector<std::string>& /*source_paths*/,
                                                       const std::string& /*data_root*/,
                                                       bool /*load_packaged_data*/, bool /*strict_discovery*/) {
  auto native = std::make_unique<BaziNativeContext>();
  clear_bazi_context(&native->bazi);
  const BaziContext requested{earth_palace_mode, qiyun_direction_mode, qiyun_time_model, dayun_boundary_model};
  const StatusCode status = bazi_context_init(&native->bazi, &requested);
  if (status != kStatusOk) throw std::runtime_error(status_error_text("BaziContext initialization", status));
  return native;
}

}  // namespace velmor::python
