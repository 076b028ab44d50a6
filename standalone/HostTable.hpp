// The C table of host operations over the Host of the process. Each member
// runs its body in a guard, so that no exception crosses the table: a
// failable member (one with a DMHostError parameter) reports the refusal
// in its error and returns 1; any other records a misuse.
#pragma once

#include "host/DMHostInterface.h"

namespace quellix::standalone {

// One table for the process, valid for its whole life.
const DMHostInterface &hostTable();

}  // namespace quellix::standalone
