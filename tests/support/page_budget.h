#pragma once
#include <cstdint>

#include "formats/opm2_file.h"

namespace velmor::test_support {

// Sets the OPM2 page budget to `pages` pages for the object's life, after dropping every page the process holds, so
// that the pages the budget counts are the caller's own; the budget found before is set again after.
class ScopedPageBudget {
 public:
  explicit ScopedPageBudget(std::uint64_t pages) : saved_(opm2_page_budget()) {
    set_opm2_page_budget(0);
    set_opm2_page_budget(pages * kOpm2PageBytes);
  }
  ~ScopedPageBudget() { set_opm2_page_budget(saved_); }
  ScopedPageBudget(const ScopedPageBudget&) = delete;
  ScopedPageBudget& operator=(const ScopedPageBudget&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace velmor::test_support
