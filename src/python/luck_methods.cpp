// Luck-cycle and solar-term methods.
#include "python/methods.h"

namespace velmor::python {

int calc_xiaoyun(BaziNativeContext&, const py::dict&, std::int32_t, std::int32_t) {
  raise_status("Bazi.calc_xiaoyun", kStatusUnsupported);
}

py::list fill_xiaoyun(BaziNativeContext&, const py::dict&, std::int32_t, std::int32_t, std::uint64_t) {
  raise_status("Bazi.fill_xiaoyun", kStatusUnsupported);
}

py::dict calc_qiyun(BaziNativeContext&, SplitJulianDate, CalendarDateTime, const py::dict&, std::int32_t) {
  raise_status("Bazi.calc_qiyun", kStatusUnsupported);
}

py::list fill_dayun(BaziNativeContext&, CalendarDateTime, const py::dict&, const py::dict&, std::uint64_t) {
  raise_status("Bazi.fill_dayun", kStatusUnsupported);
}

py::dict calc_renyuan_siling(BaziNativeContext&, SplitJulianDate, const py::dict&, std::int32_t, std::int32_t) {
  raise_status("Bazi.calc_renyuan_siling", kStatusUnsupported);
}

py::list get_renyuan_siling_segments(BaziNativeContext&, std::uint8_t, std::int32_t) {
  raise_status("Bazi.get_renyuan_siling_segments", kStatusUnsupported);
}

}  // namespace velmor::python
