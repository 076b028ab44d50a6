// What the native part shares between its session and its QC history: a
// NiOx evaluation kept whole, so that a result computed once in Python can
// be recorded as the tool records it.
#pragma once

#include <pybind11/pybind11.h>

#include "records/NiOxResults.hpp"

namespace quellix::python {

// The records of one file as evaluateImage made them, held by the
// package's NiOxResult and given to the history's append as they are.
struct Evaluation {
  records::FileResults results;
};

// quellix._native.History and the history's errors.
void bindHistory(pybind11::module_ &m);

}  // namespace quellix::python
