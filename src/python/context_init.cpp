// NativeBaziContext's constructor: refuses paths holding a NUL (ValueError), keeps the process-wide runtime
// configured for the data-discovery settings of the last successful construction that asked for different ones
// (python/runtime_settings.h), then prepares the context's own records.
#include <algorithm>
#include <new>

#include "python/methods.h"
#include "python/runtime_settings.h"
#include "python/status_messages.h"

namespace velmor::python {

namespace {

// The calendar zone of every context: UTC+8 hours.
constexpr std::int32_t kCalendarZoneMinutes = 480;

// The runtime takes paths as NUL-terminated text, where a path would end at its first NUL: "real.bsp\0/elsewhere"
// would configure real.bsp. Refused as Python's own file functions refuse them, before anything is configured.
void refuse_embedded_nul(const std::vector<std::string>& source_paths, const std::string& data_root) {
  const auto holds_nul = [](const std::string& path) { return path.find('\0') != std::string::npos; };
  if (holds_nul(data_root) || std::any_of(source_paths.begin(), source_paths.end(), holds_nul)) {
    throw py::value_error("embedded null character in path");
  }
}

}  // namespace

std::unique_ptr<BaziNativeContext> make_native_context(std::int32_t earth_palace_mode,
                                                       std::int32_t qiyun_direction_mode,
                                                       std::int32_t qiyun_time_model,
                                                       std::int32_t dayun_boundary_model,
                                                       const std::vector<std::string>& source_paths,
                                                       const std::string& data_root, bool load_packaged_data,
                                                       bool strict_discovery) {
  refuse_embedded_nul(source_paths, data_root);
  auto native = std::make_unique<BaziNativeContext>();
  clear_bazi_context(&native->bazi);
  chinese_calendar_context_defaults(&native->calendar);
  configure_runtime_for_settings(source_paths, data_root, load_packaged_data, strict_discovery);
  const BaziContext requested{earth_palace_mode, qiyun_direction_mode, qiyun_time_model, dayun_boundary_model};
  throw_on_status(bazi_context_init(&native->bazi, &requested), "BaziContext initialization");
  QueryContext source;
  if (copy_default_query_context(&source) != kStatusOk) throw std::bad_alloc();
  throw_on_status(
      chinese_calendar_context_init(&native->calendar, &source, make_zone_config_minutes(kCalendarZoneMinutes)),
      "Bazi ChineseCalendarContext initialization");
  return native;
}

}  // namespace velmor::python
