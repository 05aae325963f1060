// NativeBaziContext's constructor: keeps the process-wide runtime configured for the data-discovery settings of the
// last successful construction that asked for different ones (python/runtime_settings.h), then prepares the
// context's own records.
#include <new>

#include "python/methods.h"
#include "python/runtime_settings.h"
#include "python/status_messages.h"

namespace velmor::python {

namespace {

// The calendar zone of every context: UTC+8 hours.
constexpr std::int32_t kCalendarZoneMinutes = 480;

}  // namespace

std::unique_ptr<BaziNativeContext> make_native_context(std::int32_t earth_palace_mode,
                                                       std::int32_t qiyun_direction_mode,
                                                       std::int32_t qiyun_time_model,
                                                       std::int32_t dayun_boundary_model,
                                                       const std::vector<std::string>& source_paths,
                                                       const std::string& data_root, bool load_packaged_data,
                                                       bool strict_discovery) {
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
